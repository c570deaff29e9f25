-- +goose Up
ALTER TABLE ai_jobs DROP CONSTRAINT ai_jobs_task_type_check;
ALTER TABLE ai_jobs ADD CONSTRAINT ai_jobs_task_type_check
  CHECK (task_type IN ('INQUIRY_DECOMPOSE', 'MATERIAL_IMPACT_CANDIDATES', 'DISCOUNT_SUGGESTIONS',
                       'WEB_PRINT_CANDIDATE', 'ITEM_NUMBERING_PROPOSAL'));

-- +goose Down
ALTER TABLE ai_jobs DROP CONSTRAINT ai_jobs_task_type_check;
ALTER TABLE ai_jobs ADD CONSTRAINT ai_jobs_task_type_check
  CHECK (task_type IN ('INQUIRY_DECOMPOSE', 'MATERIAL_IMPACT_CANDIDATES', 'DISCOUNT_SUGGESTIONS',
                       'WEB_PRINT_CANDIDATE'));
