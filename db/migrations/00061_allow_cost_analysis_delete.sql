-- +goose Up
-- Stored analyses still never change, but a user may now remove an analysis as a whole.
DROP TRIGGER cost_analyses_immutable ON cost_analyses;
CREATE TRIGGER cost_analyses_immutable
  BEFORE UPDATE ON cost_analyses
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

DROP TRIGGER cost_analysis_results_immutable ON cost_analysis_results;
CREATE TRIGGER cost_analysis_results_immutable
  BEFORE UPDATE ON cost_analysis_results
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TRIGGER cost_analyses_immutable ON cost_analyses;
CREATE TRIGGER cost_analyses_immutable
  BEFORE UPDATE OR DELETE ON cost_analyses
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();
DROP TRIGGER cost_analysis_results_immutable ON cost_analysis_results;
CREATE TRIGGER cost_analysis_results_immutable
  BEFORE UPDATE OR DELETE ON cost_analysis_results
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();
