-- +goose Up
-- Column order is part of the contract: the inbox inserts batches positionally.
CREATE TABLE execution_tuvo_report_batches (
  company_id text NOT NULL,
  source_product text NOT NULL CHECK (source_product = 'tuvo'),
  source_installation_id text NOT NULL,
  message_id text NOT NULL,
  transfer_id text NOT NULL,
  batch_id uuid NOT NULL,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  header bytea NOT NULL,
  payload bytea NOT NULL,
  signature bytea NOT NULL,
  accepted_at timestamptz NOT NULL,
  PRIMARY KEY (company_id, source_product, source_installation_id, message_id),
  CONSTRAINT execution_tuvo_report_batches_transfer_key
    UNIQUE (company_id, source_product, source_installation_id, transfer_id),
  CONSTRAINT execution_tuvo_report_batches_batch_key
    UNIQUE (company_id, source_product, source_installation_id, batch_id)
);

CREATE TABLE execution_tuvo_report_sources (
  company_id text NOT NULL,
  source_product text NOT NULL CHECK (source_product = 'tuvo'),
  source_installation_id text NOT NULL,
  record_namespace text NOT NULL CHECK (record_namespace = 'tuvo.field-report'),
  source_record_id uuid NOT NULL,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  PRIMARY KEY (company_id, source_product, source_installation_id, record_namespace, source_record_id)
);

CREATE TABLE execution_tuvo_report_revisions (
  company_id text NOT NULL,
  source_product text NOT NULL,
  source_installation_id text NOT NULL,
  record_namespace text NOT NULL,
  source_record_id uuid NOT NULL,
  source_revision bigint NOT NULL CHECK (source_revision > 0),
  receiver_record_id uuid NOT NULL UNIQUE,
  content_hash text NOT NULL,
  record_bytes bytea NOT NULL,
  message_id text NOT NULL,
  PRIMARY KEY (company_id, source_product, source_installation_id, record_namespace,
               source_record_id, source_revision),
  CONSTRAINT execution_tuvo_report_revisions_source_fkey
    FOREIGN KEY (company_id, source_product, source_installation_id, record_namespace,
                 source_record_id)
    REFERENCES execution_tuvo_report_sources (company_id, source_product, source_installation_id,
                                              record_namespace, source_record_id),
  CONSTRAINT execution_tuvo_report_revisions_batch_fkey
    FOREIGN KEY (company_id, source_product, source_installation_id, message_id)
    REFERENCES execution_tuvo_report_batches (company_id, source_product, source_installation_id,
                                              message_id)
);

-- +goose Down
DROP TABLE execution_tuvo_report_revisions;
DROP TABLE execution_tuvo_report_sources;
DROP TABLE execution_tuvo_report_batches;
