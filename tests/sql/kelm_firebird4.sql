/* For the tests of Firebird 4.0 servers: one row that tells about the
   connection asking, chosen by the node.
     Node=1  KELMTYPE the server's major version, KELMNODE 1 when the
             connection's wire is encrypted (0 when not), KELMTASKID the
             authentication method: 256 Srp256, 1 Srp (SHA-1), 0 another.
     Node=2  KELMNODE the connection's attachment id.
     Node=3  the same, after keeping the server busy for three seconds by its
             own clock: longer than any statement timeout of the tests.
   MON$WIRE_ENCRYPTED is Firebird 4.0's: the script fails on 3.0. */
SET TERM ^ ;
CREATE PROCEDURE SP_GETKELMLISTBYNODE (NODE INTEGER)
RETURNS (CALLNODE INTEGER, KELMTYPE INTEGER, KELMNODE INTEGER, KELMTASKID INTEGER)
AS
DECLARE STARTED TIMESTAMP;
DECLARE VERSION VARCHAR(255);
BEGIN
  CALLNODE = :NODE;
  IF (:NODE = 1) THEN
  BEGIN
    VERSION = RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION');
    KELMTYPE = CAST(SUBSTRING(:VERSION FROM 1 FOR POSITION('.' IN :VERSION) - 1) AS INTEGER);
    SELECT IIF(MON$WIRE_ENCRYPTED, 1, 0),
           DECODE(TRIM(MON$AUTH_METHOD), 'Srp256', 256, 'Srp', 1, 0)
      FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION
      INTO :KELMNODE, :KELMTASKID;
  END
  ELSE
  BEGIN
    IF (:NODE = 3) THEN
    BEGIN
      STARTED = CAST('NOW' AS TIMESTAMP);
      WHILE (DATEDIFF(MILLISECOND FROM :STARTED TO CAST('NOW' AS TIMESTAMP)) < 3000) DO
        KELMTYPE = 0;
    END
    KELMTYPE = 0; KELMNODE = CURRENT_CONNECTION; KELMTASKID = 0;
  END
  SUSPEND;
END^
SET TERM ; ^
