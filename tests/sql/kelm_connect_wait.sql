-- Every attachment first updates the one row of KELM_LOCK in its ON CONNECT
-- trigger, and so waits in the middle of its attach while another
-- transaction holds that row.
CREATE TABLE KELM_LOCK (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER);
INSERT INTO KELM_LOCK VALUES (1, 0);
COMMIT;
SET TERM ^ ;
CREATE TRIGGER KELM_CONNECT_WAIT ON CONNECT AS
BEGIN
  UPDATE KELM_LOCK SET N = N + 1 WHERE ID = 1;
END^
SET TERM ; ^
COMMIT;
