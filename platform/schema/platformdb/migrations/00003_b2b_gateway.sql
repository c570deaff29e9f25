-- +goose Up
-- The private keys and the credential are stored sealed under a machine-held key, so their stored
-- length says nothing about the 32-byte values inside and is not checked here.
CREATE TABLE IF NOT EXISTS b2b_gateway_state (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  installation_id text NOT NULL,
  tax_id text NOT NULL CHECK (tax_id ~ '^[0-9]{8}$'),
  encryption_private_key bytea NOT NULL,
  signing_seed bytea NOT NULL,
  enrollment_nonce text NOT NULL,
  credential text,
  stage text NOT NULL CHECK (stage IN ('PENDING', 'ACTIVE')),
  created_at timestamptz NOT NULL,
  enabled_at timestamptz,
  CONSTRAINT b2b_gateway_state_active_check
    CHECK ((stage = 'ACTIVE') = (credential IS NOT NULL AND enabled_at IS NOT NULL))
);

-- Keys are pinned on first contact; a later change is refused by the gateway code.
CREATE TABLE IF NOT EXISTS b2b_gateway_peers (
  installation_id text PRIMARY KEY,
  organization_id text NOT NULL,
  product text NOT NULL,
  encryption_public_key bytea NOT NULL CHECK (octet_length(encryption_public_key) = 32),
  signing_public_key bytea NOT NULL CHECK (octet_length(signing_public_key) = 32),
  first_seen_at timestamptz NOT NULL
);

CREATE TABLE IF NOT EXISTS b2b_gateway_outbox (
  document_id text PRIMARY KEY,
  document_type text NOT NULL CHECK (document_type IN ('rfq', 'varnestra')),
  document_sha256 text NOT NULL CHECK (document_sha256 ~ '^[0-9a-f]{64}$'),
  recipient_organization_id text NOT NULL,
  recipient_installation_id text NOT NULL,
  envelope_header bytea NOT NULL,
  envelope_signature bytea NOT NULL CHECK (octet_length(envelope_signature) = 64),
  ciphertext bytea NOT NULL,
  created_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE IF EXISTS b2b_gateway_outbox, b2b_gateway_peers, b2b_gateway_state;
