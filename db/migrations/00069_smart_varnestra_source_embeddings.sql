-- +goose Up
CREATE TABLE smart_varnestra_source_embeddings (
  tenant_key text NOT NULL CHECK (tenant_key = 'unbound' OR tenant_key ~
    '^company:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'),
  citation_id text NOT NULL CHECK (citation_id ~ '^[!-~]{1,220}$'),
  chunk_index integer NOT NULL CHECK (chunk_index >= 0),
  source_hash text NOT NULL CHECK (source_hash ~ '^sha256:[0-9a-f]{64}$'),
  embedding_model_id text NOT NULL CHECK (btrim(embedding_model_id) <> ''),
  embedding_model_revision text NOT NULL CHECK (btrim(embedding_model_revision) <> ''),
  embedding_dimension integer NOT NULL CHECK (embedding_dimension > 0),
  -- Four bytes per component: little-endian single-precision floats, no header.
  embedding_vector bytea NOT NULL,
  indexed_at timestamptz NOT NULL CHECK (indexed_at >= '2000-01-01T00:00:00Z'),
  CONSTRAINT smart_varnestra_source_embeddings_vector_length_check
    CHECK (octet_length(embedding_vector) = embedding_dimension::bigint * 4),
  PRIMARY KEY (tenant_key, citation_id, chunk_index, embedding_model_id, embedding_model_revision,
               embedding_dimension)
);

CREATE INDEX smart_varnestra_source_embeddings_stale_idx
  ON smart_varnestra_source_embeddings
  (tenant_key, embedding_model_id, embedding_model_revision, embedding_dimension, citation_id,
   chunk_index);

-- +goose Down
DROP INDEX smart_varnestra_source_embeddings_stale_idx;
DROP TABLE smart_varnestra_source_embeddings;
