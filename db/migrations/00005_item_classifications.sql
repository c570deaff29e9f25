-- +goose Up
CREATE TABLE classification_trees (
  id uuid PRIMARY KEY,
  code text NOT NULL UNIQUE CHECK (btrim(code) <> ''),
  name text NOT NULL CHECK (btrim(name) <> ''),
  is_primary boolean NOT NULL,
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT classification_trees_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE UNIQUE INDEX classification_trees_primary_unique
  ON classification_trees (is_primary) WHERE is_primary AND deleted_at IS NULL;

CREATE SEQUENCE classification_node_code_sequence START WITH 1 INCREMENT BY 1;

CREATE TABLE classification_nodes (
  id uuid PRIMARY KEY,
  classification_tree_id uuid NOT NULL REFERENCES classification_trees (id) ON DELETE RESTRICT,
  parent_id uuid CHECK (parent_id IS NULL OR parent_id <> id),
  code text NOT NULL CHECK (btrim(code) <> ''),
  name text NOT NULL CHECK (btrim(name) <> ''),
  display_order integer NOT NULL CHECK (display_order >= 0),
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT classification_nodes_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL)),
  CONSTRAINT classification_nodes_classification_tree_id_code_key
    UNIQUE (classification_tree_id, code),
  CONSTRAINT classification_nodes_id_classification_tree_id_key
    UNIQUE (id, classification_tree_id),
  CONSTRAINT classification_nodes_parent_same_tree_fk
    FOREIGN KEY (parent_id, classification_tree_id)
    REFERENCES classification_nodes (id, classification_tree_id) ON DELETE RESTRICT
);

CREATE UNIQUE INDEX classification_root_node_name_unique
  ON classification_nodes (classification_tree_id, name)
  WHERE parent_id IS NULL AND deleted_at IS NULL;

CREATE UNIQUE INDEX classification_child_node_name_unique
  ON classification_nodes (classification_tree_id, parent_id, name)
  WHERE parent_id IS NOT NULL AND deleted_at IS NULL;

CREATE TABLE item_classifications (
  id uuid PRIMARY KEY,
  item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  classification_tree_id uuid NOT NULL REFERENCES classification_trees (id) ON DELETE RESTRICT,
  classification_node_id uuid NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT item_classifications_item_id_classification_tree_id_key
    UNIQUE (item_id, classification_tree_id),
  CONSTRAINT item_classifications_node_same_tree_fk
    FOREIGN KEY (classification_node_id, classification_tree_id)
    REFERENCES classification_nodes (id, classification_tree_id) ON DELETE RESTRICT
);

-- +goose Down
DROP TABLE item_classifications;
DROP INDEX classification_child_node_name_unique, classification_root_node_name_unique;
DROP TABLE classification_nodes;
DROP SEQUENCE classification_node_code_sequence;
DROP INDEX classification_trees_primary_unique;
DROP TABLE classification_trees;
