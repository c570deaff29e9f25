-- +goose Up
CREATE TABLE attachments (
  id uuid PRIMARY KEY,
  display_name text NOT NULL CHECK (btrim(display_name) <> ''),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT attachments_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE TABLE attachment_versions (
  id uuid PRIMARY KEY,
  attachment_id uuid NOT NULL REFERENCES attachments (id) ON DELETE RESTRICT,
  version_no integer NOT NULL CHECK (version_no >= 1),
  storage_key text NOT NULL UNIQUE CHECK (btrim(storage_key) <> ''),
  original_filename text NOT NULL CHECK (btrim(original_filename) <> ''),
  mime_type text NOT NULL CHECK (btrim(mime_type) <> ''),
  size_bytes bigint NOT NULL CHECK (size_bytes >= 0),
  sha256 text NOT NULL CHECK (sha256 ~ '^[0-9a-f]{64}$'),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT attachment_versions_attachment_id_version_no_key UNIQUE (attachment_id, version_no),
  CONSTRAINT attachment_versions_id_attachment_id_key UNIQUE (id, attachment_id)
);

CREATE TRIGGER attachment_versions_immutable
  BEFORE UPDATE OR DELETE ON attachment_versions
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE quote_version_attachments (
  id uuid PRIMARY KEY,
  quote_version_id uuid NOT NULL REFERENCES quote_versions (id) ON DELETE RESTRICT,
  attachment_id uuid NOT NULL REFERENCES attachments (id) ON DELETE RESTRICT,
  attachment_version_id uuid NOT NULL,
  display_order integer NOT NULL CHECK (display_order >= 0),
  linked_at timestamptz NOT NULL,
  linked_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  detached_at timestamptz,
  detached_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT quote_version_attachments_detached_check
    CHECK ((detached_at IS NULL) = (detached_by IS NULL)),
  CONSTRAINT quote_version_attachments_attachment_version_fk
    FOREIGN KEY (attachment_version_id, attachment_id)
    REFERENCES attachment_versions (id, attachment_id) ON DELETE RESTRICT
);

CREATE UNIQUE INDEX quote_version_attachments_current_identity
  ON quote_version_attachments (quote_version_id, attachment_id) WHERE detached_at IS NULL;

-- +goose Down
DROP TABLE quote_version_attachments, attachment_versions, attachments;
