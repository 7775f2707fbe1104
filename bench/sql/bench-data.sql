/* Task entries the benchmarks add to the demo database (examples/kelm-demo.sql):
   node 30 with ten entries and node 31 with two hundred. Node 99 has none. */
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE I INTEGER = 0;
BEGIN
  WHILE (I < 10) DO
  BEGIN
    INSERT INTO KELM_TASK VALUES (1000 + :I, 30, MOD(:I, 5) + 1, 3000 + :I, 6000 + :I);
    I = I + 1;
  END
  I = 0;
  WHILE (I < 200) DO
  BEGIN
    INSERT INTO KELM_TASK VALUES (2000 + :I, 31, MOD(:I, 5) + 1, 4000 + :I, 7000 + :I);
    I = I + 1;
  END
END^
SET TERM ; ^

COMMIT;
