-- Each importer's dedupe key by source: a pass asks which of its keys are
-- stored, which otherwise decoded the extra of every row of the source (a
-- year of ActivityWatch events is a million rows). Partial on the member
-- being there, which the lookup's IN implies, so rows without it (every
-- window row) take no entry and any source, external connectors' included,
-- is served. One index per member name the importers use.

CREATE INDEX observations_key_uid ON observations(source, json_extract(extra, '$.uid'))
  WHERE json_extract(extra, '$.uid') IS NOT NULL;
CREATE INDEX observations_key_aw_key ON observations(source, json_extract(extra, '$.aw_key'))
  WHERE json_extract(extra, '$.aw_key') IS NOT NULL;
CREATE INDEX observations_key_visit_key ON observations(source, json_extract(extra, '$.visit_key'))
  WHERE json_extract(extra, '$.visit_key') IS NOT NULL;
CREATE INDEX observations_key_sha ON observations(source, json_extract(extra, '$.sha'))
  WHERE json_extract(extra, '$.sha') IS NOT NULL;
CREATE INDEX observations_key_event_id ON observations(source, json_extract(extra, '$.event_id'))
  WHERE json_extract(extra, '$.event_id') IS NOT NULL;
