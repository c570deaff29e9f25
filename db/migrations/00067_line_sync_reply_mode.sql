-- +goose Up
ALTER TABLE line_sync_settings ADD COLUMN reply_mode text;

-- The old switch meant "AI drafts that a person reviews", which is the review-required mode.
UPDATE line_sync_settings
   SET reply_mode = CASE WHEN auto_reply_enabled THEN 'REVIEW_REQUIRED' ELSE 'DISABLED' END;

ALTER TABLE line_sync_settings
  ALTER COLUMN reply_mode SET NOT NULL,
  ALTER COLUMN reply_mode SET DEFAULT 'DISABLED',
  ADD CONSTRAINT line_sync_settings_reply_mode_check
    CHECK (reply_mode IN ('DISABLED', 'REVIEW_REQUIRED', 'AUTOMATIC'));

-- +goose Down
ALTER TABLE line_sync_settings DROP COLUMN reply_mode;
