-- +goose Up
ALTER TABLE public_works_workbook_imports DROP CONSTRAINT public_works_workbook_imports_contract_id_check;
ALTER TABLE public_works_workbook_imports ADD CONSTRAINT public_works_workbook_imports_contract_id_check
  CHECK (contract_id IN ('PCCES_BUDGET_WORKBOOK_V1', 'PCCES_ETENDER_BUDGET_XML_V1'));

-- +goose Down
ALTER TABLE public_works_workbook_imports DROP CONSTRAINT public_works_workbook_imports_contract_id_check;
ALTER TABLE public_works_workbook_imports ADD CONSTRAINT public_works_workbook_imports_contract_id_check
  CHECK (contract_id IN ('PCCES_BUDGET_WORKBOOK_V1'));
