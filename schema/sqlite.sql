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

-- What happened to messages and gateways, for subscribers (smsdp-api posts
-- each event to the Webhooks that want its type). The gateway writes an
-- event in the same transaction as the change it tells of (an outcome with
-- its archive copy, a delivery report that makes its row's report final, an
-- InBox row, its Gateways row going to or from connected), so a crash loses
-- none and a change rolled back leaves none. A database without Events,
-- Webhooks and WebhookDeliveries sends as before; the gateway says once
-- that it writes no events.
--   Type     message.sent, message.failed (also expired and in doubt),
--            message.delivered, message.undelivered, message.received,
--            gateway.up, gateway.down
--   Created  when it was written: UTC with milliseconds, as the text
--            'yyyy-MM-dd HH:mm:ss.zzz' (so are the times of the two tables
--            below)
--   Subject  what it is about: the OutBox ID (message.*), the InBox ID
--            (message.received), the gateway's name (gateway.*)
--   Data     the event as a JSON object; no message text but a received one's
create table if not exists Events (
  ID integer primary key autoincrement,
  Type varchar(32) not null,
  Created timestamp not null,
  Subject varchar(100),
  Data text not null
);

-- A subject's events, newest last: what a gateway was last said to be.
create index if not exists Events_subject on Events (Subject, ID);

-- Where events are posted. Events names the types wanted, separated by
-- commas (NULL: every type); Secret is the key of each request's HMAC-SHA256
-- signature, shown once when the webhook is made.
create table if not exists Webhooks (
  ID integer primary key autoincrement,
  URL varchar(2048) not null,
  Events varchar(1024),
  Secret varchar(256) not null,
  Created timestamp
);

-- One row per event and webhook, made with the event for each webhook that
-- wanted its type at that moment.
--   State         pending (due at NextAttempt), done (answered 2xx), dead
--                 (given up; replayable)
--   Attempts      the tries begun
--   NextAttempt   when a pending one is due; while a try is under way, the
--                 end of its lease, after which another process may take it
--                 (its first one died)
--   FirstAttempt  when the first try began; DoneAt when it was answered 2xx
--   LastStatus    the HTTP status of the last answer (NULL: none came)
--   LastError     why the last try failed
--   LeasedBy      the process that took it last
create table if not exists WebhookDeliveries (
  ID integer primary key autoincrement,
  EventID integer not null,
  WebhookID integer not null,
  State varchar(10) not null default 'pending',
  Attempts integer not null default 0,
  NextAttempt timestamp not null,
  FirstAttempt timestamp,
  DoneAt timestamp,
  LastStatus integer,
  LastError varchar(250),
  LeasedBy varchar(100)
);

-- The pending deliveries by when they are due: what a delivering process takes.
create index if not exists WebhookDeliveries_due on WebhookDeliveries (NextAttempt, ID) where State = 'pending';
-- A webhook's deliveries, newest last.
create index if not exists WebhookDeliveries_webhook on WebhookDeliveries (WebhookID, ID);

-- The idempotency keys of smsdp-api: the answer given to a POST
-- /v1/messages that carried a key ("id"), written in the transaction that
-- queued its rows, so that the same request again (a caller's retry after a
-- lost answer) gets the same answer and queues nothing, and the same key
-- with another body is refused. TokenName is the caller's token name,
-- BodyHash the hex SHA-256 of the request's JSON in a canonical form,
-- Status and Answer the HTTP status and JSON body given. Created is local
-- time (as SendTime); keys older than a day are forgotten. A database
-- without this table queues messages without keys as before.
create table if not exists ApiRequests (
  TokenName varchar(100) not null,
  IdemKey varchar(255) not null,
  BodyHash varchar(64) not null,
  Status integer not null,
  Answer text,
  Created timestamp not null,
  primary key (TokenName, IdemKey)
);
create index if not exists ApiRequests_created on ApiRequests (Created);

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
