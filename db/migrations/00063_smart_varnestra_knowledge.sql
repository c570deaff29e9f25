-- +goose Up
CREATE TABLE item_ai_references (
  item_id uuid PRIMARY KEY REFERENCES items (id) ON DELETE RESTRICT,
  reference_text text NOT NULL DEFAULT '' CHECK (char_length(reference_text) <= 12000),
  published_at timestamptz,
  published_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  -- A published reference is cited in answers, so it must say something.
  CONSTRAINT item_ai_references_published_text_check
    CHECK (published_at IS NULL OR btrim(reference_text) <> ''),
  CONSTRAINT item_ai_references_published_check
    CHECK ((published_at IS NULL) = (published_by IS NULL))
);

CREATE INDEX item_ai_references_published_idx
  ON item_ai_references (published_at, item_id) WHERE published_at IS NOT NULL;

CREATE TABLE company_knowledge_articles (
  id uuid PRIMARY KEY,
  title text NOT NULL CHECK (btrim(title) <> '' AND char_length(title) <= 200),
  published_at timestamptz,
  published_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT company_knowledge_articles_published_check
    CHECK ((published_at IS NULL) = (published_by IS NULL)),
  CONSTRAINT company_knowledge_articles_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT company_knowledge_articles_deleted_check
    CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE INDEX company_knowledge_articles_published_idx
  ON company_knowledge_articles (published_at, id)
  WHERE published_at IS NOT NULL AND deleted_at IS NULL;

CREATE TABLE company_knowledge_article_paragraphs (
  id uuid PRIMARY KEY,
  article_id uuid NOT NULL REFERENCES company_knowledge_articles (id) ON DELETE RESTRICT,
  display_order integer NOT NULL CHECK (display_order > 0),
  heading text NOT NULL DEFAULT '' CHECK (char_length(heading) <= 200),
  body text NOT NULL CHECK (btrim(body) <> '' AND char_length(body) <= 20000),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT company_knowledge_article_paragraphs_updated_at_check CHECK (updated_at >= created_at),
  UNIQUE (article_id, display_order)
);

-- +goose Down
DROP INDEX company_knowledge_articles_published_idx, item_ai_references_published_idx;
DROP TABLE company_knowledge_article_paragraphs, company_knowledge_articles, item_ai_references;
