/* Columns named in lower case (quoted identifiers), in another order, after
   a first column of another name; an upper-case KELMNODE comes after the
   lower-case one, which is the one to be used. */
SET TERM ^ ;
CREATE PROCEDURE SP_GETKELMLISTBYNODE (NODE INTEGER)
RETURNS (ROW_NO INTEGER, "kelmtaskid" INTEGER, "kelmnode" INTEGER, "kelmtype" INTEGER, "callnode" INTEGER,
         KELMNODE INTEGER)
AS
BEGIN
  ROW_NO = 1; "callnode" = NODE; "kelmtype" = 4; "kelmnode" = 40; "kelmtaskid" = 400; KELMNODE = -1; SUSPEND;
  ROW_NO = 2; "callnode" = NODE; "kelmtype" = 5; "kelmnode" = 50; "kelmtaskid" = 500; KELMNODE = -1; SUSPEND;
END^
SET TERM ; ^
