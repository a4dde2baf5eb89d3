-- The message tables of smsdp for SQLite (3.35 or later).
-- Create them once:  sqlite3 /path/sms.db < schema/sqlite.sql
-- Names are unquoted and match without regard to case. SendTime holds local
-- time as the text 'yyyy-MM-dd HH:mm:ss'.

-- The queue and the record of every attempt. V2 is the claim mark (NULL =
-- waiting), V1 the status word ('已发' sent, '失败' failed, NULL not sent).
create table if not exists OutBox (
  ID integer primary key autoincrement,
  username varchar(50),
  Mbno varchar(50),
  Msg varchar(200),
  SendTime timestamp,
  ComPort integer,
  report integer,
  V1 varchar(250),
  V2 varchar(250),
  V3 varchar(250),
  V4 varchar(250),
  V5 varchar(250),
  -- The gateway's own bookkeeping (a table without these columns still works):
  -- when and by which gateway the row was claimed, and whether its outcome
  -- is unknown (NULL = known; 1 = handed to the modem, never confirmed;
  -- 2 = its gateway stopped in the middle of the send).
  ClaimTime timestamp,
  ClaimedBy varchar(100),
  InDoubt integer
);

-- Only waiting rows are indexed, so the pick of the oldest one stays fast
-- however much history OutBox keeps.
create index if not exists OutBox_waiting on OutBox (ID) where V2 is null;

-- Rows claimed and not finished: what the sweep for a stopped gateway's claims reads.
create index if not exists OutBox_claimed on OutBox (ID) where V2 is not null and V1 is null;

-- Copies of the rows whose send succeeded.
create table if not exists SendedOutBox (
  ID integer primary key autoincrement,
  username varchar(50),
  Mbno varchar(50),
  Msg varchar(200),
  SendTime timestamp,
  ComPort integer,
  report integer,
  V1 varchar(250),
  V2 varchar(250),
  V3 varchar(250),
  V4 varchar(250),
  V5 varchar(250)
);

-- Copies of the rows whose send failed.
create table if not exists Badoutbox (
  ID integer primary key autoincrement,
  username varchar(50),
  Mbno varchar(50),
  Msg varchar(200),
  SendTime timestamp,
  ComPort integer,
  report integer,
  V1 varchar(250),
  V2 varchar(250),
  V3 varchar(250),
  V4 varchar(250),
  V5 varchar(250)
);
