-- One row for any node, after a loop that keeps the server busy for about two
-- seconds: long enough to stop the server in the middle of the request.
SET TERM ^ ;
CREATE PROCEDURE SP_GETKELMLISTBYNODE (NODE INTEGER)
RETURNS (CALLNODE INTEGER, KELMTYPE INTEGER, KELMNODE INTEGER, KELMTASKID INTEGER)
AS
DECLARE I INTEGER = 0;
BEGIN
  WHILE (I < 20000000) DO I = I + 1;
  CALLNODE = :NODE; KELMTYPE = 1; KELMNODE = 2; KELMTASKID = 3;
  SUSPEND;
END^
SET TERM ; ^
