-- The rows marked private, per source and time. A report counts the rows of
-- the context sources per day on the indexes alone, without reading them,
-- and takes away those marked private, which only this index finds without
-- reading every row. The term is the one the store reads private with.

CREATE INDEX observations_private ON observations(source, ts)
  WHERE json_extract(extra, '$.private') IS 1;
