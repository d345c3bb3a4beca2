-- server_registry.db as a later build (schema version 4) might write it:
-- rollback journal, a renamed journal table, an extra column. This build
-- must refuse it and leave every byte as it was.
CREATE TABLE registry_meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL);
CREATE TABLE servers(
  server_id INTEGER PRIMARY KEY,
  revision INTEGER NOT NULL DEFAULT 1,
  kind INTEGER NOT NULL,
  kaldu_index INTEGER NOT NULL DEFAULT 255,
  address TEXT NOT NULL DEFAULT '',
  host TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL,
  retired INTEGER NOT NULL DEFAULT 0,
  future_column TEXT NOT NULL DEFAULT '');
CREATE TABLE request_journal(request_id TEXT PRIMARY KEY,body BLOB);
INSERT INTO registry_meta(key,value) VALUES('schema_version',4),('next_server_id',2),('registry_revision',3);
INSERT INTO servers(server_id,kind,kaldu_index,host,port) VALUES(1,0,5,'127.0.0.1',50005);
