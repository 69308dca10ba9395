-- The task sources' rows by their issue key: the day view looks up the titles
-- of a few keys, which otherwise decoded the extra of every Jira and YouTrack
-- row ever stored. The list matches kTaskSources as the query writes it.

CREATE INDEX observations_task_key ON observations(json_extract(extra, '$.key'))
  WHERE source IN ('jira', 'youtrack');
