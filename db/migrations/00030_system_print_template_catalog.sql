-- +goose Up
-- System templates and user templates are named independently: a user may call a template
-- "灰階 01" without colliding with the catalogue entry.
DROP INDEX web_print_templates_active_name_unique;
CREATE UNIQUE INDEX web_print_templates_active_name_unique
  ON web_print_templates (is_system, lower(name)) WHERE deleted_at IS NULL;

INSERT INTO web_print_templates (id, name, is_system, created_by, created_at)
SELECT gen_random_uuid(), catalogue.name, true, NULL, now()
  FROM (SELECT family || ' ' || lpad(n::text, 2, '0') AS name, ord, n
          FROM (VALUES ('灰階', 1), ('彩色', 2)) AS f (family, ord)
          CROSS JOIN generate_series(1, 10) AS n) AS catalogue
 WHERE NOT EXISTS (
   SELECT 1 FROM web_print_templates t
    WHERE t.is_system AND t.deleted_at IS NULL AND lower(t.name) = lower(catalogue.name))
 ORDER BY catalogue.ord, catalogue.n;

INSERT INTO web_print_template_versions
  (id, template_id, version_no, schema_version, html_template, css, content_sha256,
   base_version_id, source_ai_job_id, created_by, created_at)
SELECT gen_random_uuid(), t.id, 1, 'varnestra-web-print-v1', s.html, s.css,
       'sha256:' || encode(sha256(convert_to(s.html || s.css, 'UTF8')), 'hex'), NULL, NULL, NULL, now()
  FROM web_print_templates t
 CROSS JOIN (VALUES (
   '<article class="quote"><header data-slot="seller"></header><section data-slot="customer"></section><table data-slot="lines"></table><footer data-slot="totals"></footer></article>',
   '.quote{font-family:sans-serif;color:#222}.quote table{width:100%;border-collapse:collapse}'
 )) AS s (html, css)
 WHERE t.is_system AND NOT EXISTS (
   SELECT 1 FROM web_print_template_versions v WHERE v.template_id = t.id);

INSERT INTO web_print_template_versions
  (id, template_id, version_no, schema_version, html_template, css, content_sha256,
   base_version_id, source_ai_job_id, created_by, created_at)
SELECT gen_random_uuid(), latest.template_id, latest.version_no + 1, latest.schema_version,
       latest.html_template, latest.css || '.quote header{border-bottom:1px solid #888}',
       'sha256:' || encode(sha256(convert_to(latest.html_template || latest.css || '.quote header{border-bottom:1px solid #888}', 'UTF8')), 'hex'),
       latest.id, NULL, NULL, now()
  FROM (SELECT DISTINCT ON (v.template_id) v.*
          FROM web_print_template_versions v
          JOIN web_print_templates t ON t.id = v.template_id
         WHERE t.is_system AND t.deleted_at IS NULL AND t.id = '7d1f0c52-3a61-4c7e-9a10-000000000001'
         ORDER BY v.template_id, v.version_no DESC) AS latest;

-- +goose Down
