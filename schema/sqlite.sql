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
  -- When the row was queued (local time, the form of SendTime), for the status
  -- check's oldest waiting age; submitters need not fill it.
  QueueTime timestamp default (datetime('now', 'localtime')),
  -- The gateway's own bookkeeping (a table without these columns still works):
  -- when and by which gateway the row was claimed (ClaimedBy its name, which
  -- stays across restarts; ClaimRun the one running process of that name,
  -- "host:pid:start time:random"), and whether its outcome is unknown (NULL =
  -- known; 1 = handed to the modem, never confirmed; 2 = its gateway stopped
  -- in the middle of the send). A table made before ClaimRun takes it with
  --   alter table OutBox add column ClaimRun varchar(100);
  ClaimTime timestamp,
  ClaimedBy varchar(100),
  ClaimRun varchar(100),
  InDoubt integer,
  -- Delivery reports (with reports=1): the message reference of each part
  -- the modem accepted, in part order, separated by blanks, each followed by
  -- ":" and the TP-Status of the last report that counts for it once one
  -- came ("17:0 18:33"; NULL when no part asked for a report). A report is
  -- matched by the sending gateway (ClaimedBy) and the reference, newest
  -- send first. A table without it still sends; reports then match no row.
  Refs varchar(1024),
  -- Why the row failed, or the last temporary failure of a row that waits
  -- to be tried again: the modem's answer in words and number ("+CMS ERROR:
  -- 38 network out of order"), "invalid number", "text too long", "expired",
  -- "archive refused: ...". NULL for a row sent at the first try.
  Reason varchar(250),
  -- The tries that reached the modem so far (NULL: none). A failure that is
  -- temporary for the message is tried again (retries=) with the row
  -- waiting, NotBefore set to when the next try may come.
  Attempts integer,
  -- Set by a submitter, or by the gateway for a retry (local time, the form
  -- of SendTime): the row is not sent before NotBefore, never after Expires
  -- (it becomes '失败' with Reason 'expired' without reaching the modem),
  -- and higher Priority goes first, oldest first among equals.
  NotBefore timestamp,
  Expires timestamp,
  Priority integer not null default 0
);

-- Only waiting rows are indexed, so the pick of the oldest one stays fast
-- however much history OutBox keeps.
create index if not exists OutBox_waiting on OutBox (ID) where V2 is null;

-- The pick: the waiting rows due now, by priority and age. Rows without
-- NotBefore are read in pick order; the few due rows among the scheduled
-- ones are found by their time, so that rows scheduled for later cost the
-- pick nothing however many there are.
create index if not exists OutBox_pick on OutBox (Priority desc, ID) where V2 is null and NotBefore is null;
create index if not exists OutBox_scheduled on OutBox (NotBefore, Priority, ID) where V2 is null and NotBefore is not null;

-- Waiting rows that may expire: what is finished as expired before each pick.
create index if not exists OutBox_expiring on OutBox (Expires) where V2 is null and Expires is not null;

-- A gateway's sends by time: what its caps (maxPerMinute=, maxPerHour=,
-- maxPerDay=) count.
create index if not exists OutBox_sends on OutBox (ClaimedBy, SendTime) where SendTime is not null;

-- Rows claimed and not finished: what the sweep for a stopped gateway's claims reads.
create index if not exists OutBox_claimed on OutBox (ID) where V2 is not null and V1 is null;

-- Rows that wait for delivery reports, newest send first: what a report is matched against.
create index if not exists OutBox_reports on OutBox (SendTime) where Refs is not null;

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

-- Messages the modem received, one row per message (the parts of a
-- concatenated one joined). Msg is the whole text; 8-bit data stands in it
-- as upper-case hex digits. SCTime is the service centre's time stamp as
-- the modem gave it ("YYYY-MM-DD hh:mm:ss+hh:mm": its local time and offset
-- from UTC); ReceivedTime the gateway's local time when it stored the row
-- (as SendTime). Parts is the number of parts joined in Msg; Complete is 1,
-- or 0 when some parts never came within the time limit and the row holds
-- those that did. ComPort is the modem's port, Gateway the storing
-- gateway's name (as ClaimedBy). Newest first is by ID, the order of storing.
create table if not exists InBox (
  ID integer primary key autoincrement,
  Sender varchar(64),
  Msg text,
  SCTime varchar(32),
  ReceivedTime timestamp,
  Parts integer,
  Complete integer,
  ComPort integer,
  Gateway varchar(100)
);

-- One row per gateway, by its name (as ClaimedBy), written by the gateway
-- itself at its start, at every change of its modem's state and every
-- Heartbeat seconds (30), so that the status check and monitoring can see
-- which gateways are alive, on which port, and how their modems do. A
-- gateway is alive while LastSeen is within three heartbeats. Times are
-- local time, as SendTime; texts are cut to their columns. A database
-- without this table still sends: the gateway says once that it cannot
-- write its row.
--   State        connected, paused (connected, but nothing is claimed:
--                Paused says why), reconnecting (the modem went away and is
--                tried again), disconnected (by the operator, or never
--                connected), stopped (the gateway ended)
--   StateSince   when State began (a pause by a cap and one of the line
--                count as different states)
--   Paused       why nothing is claimed: the network or the SIM ("no
--                network", the modem's refusal "+CMS ERROR: ..."), or
--                "cap reached (maxPerHour)"
--   LastFailure  the reason of the last failed connect or the line's last
--                refusal
--   SignalDbm    the signal in dBm (NULL: not known)
--   Sent, Failed the messages this run sent and failed since Started
create table if not exists Gateways (
  Name varchar(100) primary key,
  Run varchar(100),
  Host varchar(100),
  SettingsFile varchar(1024),
  Version varchar(32),
  Started timestamp,
  LastSeen timestamp,
  Heartbeat integer,
  State varchar(20),
  StateSince timestamp,
  Paused varchar(250),
  LastFailure varchar(250),
  Port integer,
  Device varchar(255),
  Chip varchar(100),
  IMEI varchar(32),
  OperatorName varchar(100),
  Technology varchar(20),
  Registration varchar(20),
  SignalDbm integer,
  Sent integer,
  Failed integer
);

-- The tokens that callers of smsdp-api present ("Authorization: Bearer
-- smsdp_<ID>_<secret>"), made by smsdp-send --token-add, which shows a token
-- once and stores only Hash, the SHA-256 of its secret in lower-case hex.
-- Rights are send, read and admin (admin holds the other two) joined by
-- ",". Created, LastUsed (noted at most once a minute) and Revoked are local
-- times, as SendTime. A revoked token is refused from then on, and its Name
-- may be given to a new one: a name is unique among the tokens in force. A
-- database without this table still sends; smsdp-api then admits no caller.
create table if not exists ApiTokens (
  ID integer primary key autoincrement,
  Name varchar(100) not null,
  Hash varchar(64) not null,
  Rights varchar(100) not null,
  Created timestamp not null,
  LastUsed timestamp,
  Revoked timestamp
);
create unique index if not exists ApiTokens_inForce on ApiTokens (Name) where Revoked is null;
