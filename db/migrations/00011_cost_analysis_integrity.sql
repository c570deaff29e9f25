-- +goose Up
ALTER TABLE bom_links DROP CONSTRAINT bom_links_check1;
ALTER TABLE bom_links ADD CONSTRAINT bom_links_mode_fields_check CHECK (
  (mode = 'RELATION_ONLY' AND quantity IS NULL AND unit IS NULL AND cost_share IS NULL)
  OR (mode = 'QUANTITY' AND quantity IS NOT NULL AND quantity > 0
    AND unit IS NOT NULL AND btrim(unit) <> '' AND cost_share IS NULL)
  OR (mode = 'COST_SHARE' AND quantity IS NULL AND unit IS NULL
    AND cost_share IS NOT NULL AND cost_share > 0 AND cost_share <= 1));

ALTER TABLE cost_analyses
  ADD COLUMN source_ai_job_id uuid REFERENCES ai_jobs (id) ON DELETE RESTRICT;

-- Older free-text analyses are completed in place; the immutability triggers would refuse that.
ALTER TABLE cost_analyses DISABLE TRIGGER cost_analyses_immutable;
ALTER TABLE cost_analysis_results DISABLE TRIGGER cost_analysis_results_immutable;

UPDATE cost_analyses a
   SET source_ai_job_id = (
     SELECT j.id FROM ai_jobs j
      WHERE j.task_type = 'MATERIAL_IMPACT_CANDIDATES'
        AND j.status = 'SUCCEEDED'
        AND j.created_at <= a.created_at
        AND j.request_document ->> 'materialDescription' = a.material_input_snapshot ->> 'description'
      ORDER BY j.created_at DESC, j.id DESC
      LIMIT 1)
 WHERE a.source_type = 'FREE_TEXT';

UPDATE cost_analyses a
   SET ai_suggestion_snapshot = coalesce((
     SELECT jsonb_agg(candidate.value || jsonb_build_object('itemCode', i.code, 'itemName', i.name)
                      ORDER BY candidate.ordinality)
       FROM jsonb_array_elements(a.ai_suggestion_snapshot) WITH ORDINALITY AS candidate (value, ordinality)
       JOIN items i ON i.id::text = candidate.value ->> 'itemId'), '[]'::jsonb)
 WHERE a.source_type = 'FREE_TEXT' AND jsonb_typeof(a.ai_suggestion_snapshot) = 'array';

UPDATE cost_analysis_results r
   SET result_snapshot = r.result_snapshot || jsonb_build_object('itemCode', i.code, 'itemName', i.name)
  FROM items i
 WHERE r.relation_source = 'AI_INFERENCE' AND i.id = r.affected_item_id
   AND jsonb_typeof(r.result_snapshot) = 'object';

ALTER TABLE cost_analyses ENABLE TRIGGER cost_analyses_immutable;
ALTER TABLE cost_analysis_results ENABLE TRIGGER cost_analysis_results_immutable;

ALTER TABLE cost_analyses DROP CONSTRAINT cost_analyses_check1;
ALTER TABLE cost_analyses ADD CONSTRAINT cost_analyses_change_fields_check CHECK (
  (change_input_type = 'PERCENTAGE' AND change_percentage IS NOT NULL
    AND old_value IS NULL AND new_value IS NULL AND input_unit IS NULL)
  OR (change_input_type = 'OLD_NEW_VALUE' AND change_percentage IS NULL
    AND old_value IS NOT NULL AND old_value <> 0 AND new_value IS NOT NULL
    AND input_unit IS NOT NULL AND btrim(input_unit) <> ''));
ALTER TABLE cost_analyses ADD CONSTRAINT cost_analyses_ai_job_source_check CHECK (
  (source_type = 'FORMAL_MATERIAL' AND source_ai_job_id IS NULL)
  OR (source_type = 'FREE_TEXT' AND source_ai_job_id IS NOT NULL));

CREATE UNIQUE INDEX cost_analyses_source_ai_job_unique
  ON cost_analyses (source_ai_job_id) WHERE source_ai_job_id IS NOT NULL;

-- +goose Down
DROP INDEX cost_analyses_source_ai_job_unique;
ALTER TABLE cost_analyses DROP CONSTRAINT cost_analyses_ai_job_source_check,
  DROP CONSTRAINT cost_analyses_change_fields_check, DROP COLUMN source_ai_job_id;
ALTER TABLE bom_links DROP CONSTRAINT bom_links_mode_fields_check;
