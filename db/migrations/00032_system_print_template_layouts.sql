-- +goose Up
INSERT INTO web_print_template_versions
  (id, template_id, version_no, schema_version, html_template, css, content_sha256,
   base_version_id, source_ai_job_id, created_by, created_at)
SELECT gen_random_uuid(), latest.template_id, latest.version_no + 1, latest.schema_version,
       latest.html_template, latest.css || '.quote footer{margin-top:6mm;text-align:right}',
       'sha256:' || encode(sha256(convert_to(latest.html_template || latest.css || '.quote footer{margin-top:6mm;text-align:right}', 'UTF8')), 'hex'),
       latest.id, NULL, NULL, now()
  FROM (SELECT DISTINCT ON (v.template_id) v.*
          FROM web_print_template_versions v
          JOIN web_print_templates t ON t.id = v.template_id
         WHERE t.is_system AND t.deleted_at IS NULL
         ORDER BY v.template_id, v.version_no DESC) AS latest;

-- +goose Down
