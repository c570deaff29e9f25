-- +goose Up
CREATE TABLE cost_analyses (
  id uuid PRIMARY KEY,
  source_type text NOT NULL CONSTRAINT cost_analyses_source_type_check
    CHECK (source_type IN ('FORMAL_MATERIAL', 'FREE_TEXT')),
  material_item_id uuid REFERENCES items (id) ON DELETE RESTRICT,
  material_input_snapshot jsonb NOT NULL,
  change_input_type text NOT NULL CONSTRAINT cost_analyses_change_input_type_check
    CHECK (change_input_type IN ('PERCENTAGE', 'OLD_NEW_VALUE')),
  change_percentage numeric(19, 8),
  old_value numeric(19, 4),
  new_value numeric(19, 4),
  input_unit text,
  discovered_on date NOT NULL,
  bom_snapshot jsonb NOT NULL,
  ai_suggestion_snapshot jsonb NOT NULL,
  user_decision_snapshot jsonb NOT NULL,
  result_summary jsonb NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT cost_analyses_check CHECK (
    (source_type = 'FORMAL_MATERIAL' AND material_item_id IS NOT NULL)
    OR (source_type = 'FREE_TEXT' AND material_item_id IS NULL)),
  CONSTRAINT cost_analyses_check1 CHECK (
    (change_input_type = 'PERCENTAGE' AND change_percentage IS NOT NULL
      AND old_value IS NULL AND new_value IS NULL AND input_unit IS NULL)
    OR (change_input_type = 'OLD_NEW_VALUE' AND change_percentage IS NULL
      AND old_value <> 0 AND new_value IS NOT NULL AND btrim(input_unit) <> ''))
);

CREATE TABLE cost_analysis_results (
  id uuid PRIMARY KEY,
  cost_analysis_id uuid NOT NULL REFERENCES cost_analyses (id) ON DELETE RESTRICT,
  affected_item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  relation_source text NOT NULL CONSTRAINT cost_analysis_results_relation_source_check
    CHECK (relation_source IN ('FORMAL_BOM', 'AI_INFERENCE')),
  source_bom_link_id uuid,
  result_type text NOT NULL CONSTRAINT cost_analysis_results_result_type_check
    CHECK (result_type IN ('RELATED_ONLY', 'POSSIBLE_AMOUNT', 'POSSIBLE_PERCENTAGE')),
  possible_impact_amount numeric(19, 4),
  possible_impact_percentage numeric(19, 8),
  unit_note text,
  result_snapshot jsonb NOT NULL,
  CONSTRAINT cost_analysis_results_check CHECK (
    (relation_source = 'FORMAL_BOM' AND source_bom_link_id IS NOT NULL)
    OR (relation_source = 'AI_INFERENCE' AND source_bom_link_id IS NULL)),
  CONSTRAINT cost_analysis_results_check1 CHECK (
    (result_type = 'RELATED_ONLY' AND possible_impact_amount IS NULL
      AND possible_impact_percentage IS NULL)
    OR (result_type = 'POSSIBLE_AMOUNT' AND possible_impact_amount IS NOT NULL
      AND possible_impact_percentage IS NULL)
    OR (result_type = 'POSSIBLE_PERCENTAGE' AND possible_impact_amount IS NULL
      AND possible_impact_percentage IS NOT NULL))
);

CREATE TRIGGER cost_analyses_immutable
  BEFORE UPDATE OR DELETE ON cost_analyses
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TRIGGER cost_analysis_results_immutable
  BEFORE UPDATE OR DELETE ON cost_analysis_results
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE cost_analysis_results, cost_analyses;
