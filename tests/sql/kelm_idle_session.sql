/* Every connection's session ends after one second without a request
   (Firebird 4.0; as a database's administrator would set it). */
SET TERM ^ ;
CREATE TRIGGER KELM_IDLE_SESSION ON CONNECT
AS
BEGIN
  SET SESSION IDLE TIMEOUT 1 SECOND;
END^
SET TERM ; ^
