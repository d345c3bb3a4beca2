-- server_registry.db as written by a schema version 2 build: no directory
-- report columns, rollback journal. Loaded by server_registry_db_test.
CREATE TABLE registry_meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL);
CREATE TABLE servers(
  server_id INTEGER PRIMARY KEY,
  revision INTEGER NOT NULL DEFAULT 1,
  kind INTEGER NOT NULL,
  kaldu_index INTEGER NOT NULL DEFAULT 255,
  address TEXT NOT NULL DEFAULT '',
  identity BLOB,
  cs_id BLOB,
  has_identity INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL DEFAULT '',
  literal TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL,
  key_id INTEGER NOT NULL DEFAULT 1,
  node_id INTEGER NOT NULL DEFAULT 0,
  profile INTEGER NOT NULL DEFAULT 0,
  source INTEGER NOT NULL DEFAULT 1,
  selected_for_upload INTEGER NOT NULL DEFAULT 0,
  resolved_at INTEGER NOT NULL DEFAULT 0,
  last_attempt_at INTEGER NOT NULL DEFAULT 0,
  last_success_at INTEGER NOT NULL DEFAULT 0,
  has_last_success INTEGER NOT NULL DEFAULT 0,
  ls_host TEXT NOT NULL DEFAULT '',
  ls_literal TEXT NOT NULL DEFAULT '',
  ls_port INTEGER NOT NULL DEFAULT 0,
  ls_key_id INTEGER NOT NULL DEFAULT 0,
  ls_profile INTEGER NOT NULL DEFAULT 0,
  connection_state INTEGER NOT NULL DEFAULT 0,
  last_error_code INTEGER NOT NULL DEFAULT 0,
  last_error_message TEXT NOT NULL DEFAULT '',
  retired INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX idx_servers_endpoint ON servers(kind,kaldu_index,address,host,port) WHERE retired=0;
CREATE INDEX idx_servers_selected ON servers(selected_for_upload);
CREATE TABLE registry_requests(
  request_id TEXT PRIMARY KEY,
  operation INTEGER NOT NULL,
  fingerprint INTEGER NOT NULL,
  outcome INTEGER NOT NULL,
  reason INTEGER NOT NULL DEFAULT 0,
  server_id INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0);

INSERT INTO registry_meta(key,value) VALUES('schema_version',2),('next_server_id',4),('registry_revision',9);
-- Node 3 from the node list, selected for uploads.
INSERT INTO servers(server_id,revision,kind,kaldu_index,host,literal,port,source,selected_for_upload,
                    resolved_at,created_at,updated_at)
  VALUES(1,1,0,3,'127.0.0.1','127.0.0.1',50003,0,1,1700000000,1700000000,1700000000);
-- Server 1.44@kilo (serial 300, class 2) added by the user, tested good once.
INSERT INTO servers(server_id,revision,kind,address,identity,cs_id,has_identity,host,literal,port,profile,
                    source,resolved_at,last_attempt_at,last_success_at,has_last_success,ls_host,ls_literal,
                    ls_port,ls_key_id,ls_profile,connection_state,created_at,updated_at)
  VALUES(2,4,1,'1.44@kilo',X'020000012C',X'020000012C0000000000000000000000',1,'localhost','127.0.0.1',7000,1,
         1,1700000100,1700000200,1700000200,1,'localhost','127.0.0.1',7000,1,1,2,1700000100,1700000200);
-- Server 3 was deleted; its id stays used.
INSERT INTO registry_requests(request_id,operation,fingerprint,outcome,server_id,revision,created_at)
  VALUES('old-add-2',1,1234567,0,2,1,1700000100);
