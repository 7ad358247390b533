// The base schema (run at every opening) and the 27 migrations, in order.
// A migration, once shipped, never changes: databases in the field have run it.
#include "store/store.hpp"

namespace velmo_core::store {

// migrate runs this before it reads user_version, so a new file gets these tables first and then
// every migration. IF NOT EXISTS leaves an existing table as it is: a column added here would
// never reach older files and has to come as a migration, as blocked.reason does in entry 4. The
// fts_messages index holds no text of its own, so messages_ad must hand it the old body for the
// right words to be removed. No trigger follows an update of body. A repeated dedupe_hash is
// refused by its unique index, while messages without a provider_id stay outside
// messages_provider.
const char* const kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_meta(
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS threads(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  last_ts INTEGER NOT NULL DEFAULT 0,
  last_snippet TEXT NOT NULL DEFAULT '',
  unread INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  muted_until INTEGER NOT NULL DEFAULT 0,
  sim_pref INTEGER NOT NULL DEFAULT -1,
  created_ts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS thread_members(
  thread_id INTEGER NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  address_norm TEXT NOT NULL,
  address_raw TEXT NOT NULL,
  PRIMARY KEY(thread_id, address_norm)
);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  provider_kind TEXT NOT NULL DEFAULT 'sms',
  provider_id INTEGER,
  direction INTEGER NOT NULL,
  status TEXT NOT NULL,
  fail_reason TEXT,
  address_norm TEXT NOT NULL,
  body TEXT NOT NULL,
  ts INTEGER NOT NULL,
  ts_sent INTEGER,
  read INTEGER NOT NULL DEFAULT 0,
  sub_id INTEGER NOT NULL DEFAULT -1,
  channel TEXT NOT NULL DEFAULT 'sms',
  parts INTEGER NOT NULL DEFAULT 1,
  dedupe_hash INTEGER NOT NULL,
  origin_device TEXT,
  hlc INTEGER
);
CREATE TABLE IF NOT EXISTS blocked(
  address_norm TEXT PRIMARY KEY,
  mode TEXT NOT NULL DEFAULT 'hide'
);
CREATE TABLE IF NOT EXISTS sync_cursor(
  source TEXT PRIMARY KEY,
  last_id INTEGER NOT NULL,
  last_date INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS messages_dedupe ON messages(dedupe_hash);
CREATE INDEX IF NOT EXISTS messages_thread_ts ON messages(thread_id, ts);
CREATE UNIQUE INDEX IF NOT EXISTS messages_provider ON messages(provider_kind, provider_id) WHERE provider_id IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS fts_messages USING fts5(body, content='messages', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO fts_messages(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO fts_messages(fts_messages, rowid, body) VALUES('delete', old.id, old.body);
END;
)sql";

// An entry's position is the user_version it starts from: a file at 26 runs entry 26, commits it
// together with user_version 27, then goes on to entry 27. New entries therefore go at the end,
// with kSchemaVersion raised to match; raised alone, it leaves a null pointer in the array. A
// failing entry is rolled back and earlier ones stay, so the next opening resumes there. Entries
// run inside migrate's transaction and must not begin or commit one. Later entries rely on earlier
// ones: the indexes of 8 need columns from 2, 3, 5 and 6, and the trigger of 13 needs the table
// from 11.
const char* const kMigrations[kSchemaVersion] = {
// 0
R"sql(
ALTER TABLE messages ADD COLUMN sent_parts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN delivered_parts INTEGER NOT NULL DEFAULT 0;
)sql",
// 1
R"sql(
CREATE TABLE settings(
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE parts(
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL DEFAULT 0,
  mime TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  w INTEGER NOT NULL DEFAULT 0,
  h INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX parts_msg ON parts(message_id);
)sql",
// 2
R"sql(
ALTER TABLE messages ADD COLUMN provider_ids TEXT;
)sql",
// 3
R"sql(
CREATE TABLE drafts(
  thread_id INTEGER PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE scheduled(
  id INTEGER PRIMARY KEY,
  addresses TEXT NOT NULL,
  body TEXT NOT NULL,
  fire_ts INTEGER NOT NULL,
  sub_id INTEGER NOT NULL DEFAULT -1,
  state TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX scheduled_due ON scheduled(state, fire_ts);
CREATE TABLE templates(
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  body TEXT NOT NULL
);
ALTER TABLE threads ADD COLUMN category TEXT NOT NULL DEFAULT 'personal';
)sql",
// 4
R"sql(
ALTER TABLE blocked ADD COLUMN reason TEXT NOT NULL DEFAULT 'blocked';
ALTER TABLE blocked ADD COLUMN added_ts INTEGER NOT NULL DEFAULT 0;
)sql",
// 5
R"sql(
ALTER TABLE messages ADD COLUMN starred INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN deleted_ts INTEGER NOT NULL DEFAULT 0;
CREATE TABLE rules(
  id INTEGER PRIMARY KEY,
  field TEXT NOT NULL,
  op TEXT NOT NULL,
  value TEXT NOT NULL,
  action TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);
)sql",
// 6
R"sql(
ALTER TABLE threads ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
)sql",
// 7
R"sql(
ALTER TABLE threads ADD COLUMN pinned_msg INTEGER;
ALTER TABLE threads ADD COLUMN nickname TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN accent INTEGER NOT NULL DEFAULT 0;
CREATE TABLE reminders(
  id INTEGER PRIMARY KEY,
  message_id INTEGER,
  thread_id INTEGER NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  fire_ts INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX reminders_due ON reminders(state, fire_ts);
)sql",
// 8
R"sql(
CREATE INDEX IF NOT EXISTS threads_list ON threads(archived, hidden, pinned DESC, last_ts DESC);
CREATE INDEX IF NOT EXISTS threads_category ON threads(category, archived, last_ts DESC);
CREATE INDEX IF NOT EXISTS threads_unread ON threads(last_ts DESC) WHERE unread>0;
CREATE INDEX IF NOT EXISTS thread_members_addr ON thread_members(address_norm, thread_id);
CREATE INDEX IF NOT EXISTS messages_ts ON messages(ts);
CREATE INDEX IF NOT EXISTS messages_unread ON messages(ts) WHERE direction=0 AND read=0 AND deleted_ts=0;
CREATE INDEX IF NOT EXISTS messages_starred ON messages(ts) WHERE starred=1;
CREATE INDEX IF NOT EXISTS messages_trash ON messages(deleted_ts) WHERE deleted_ts>0;
CREATE INDEX IF NOT EXISTS messages_group_ids ON messages(id) WHERE provider_ids IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_channel_ts ON messages(channel, ts) WHERE channel<>'sms';
CREATE VIRTUAL TABLE IF NOT EXISTS fts_vocab USING fts5vocab(fts_messages, row);
ANALYZE;
)sql",
// 9
R"sql(
ALTER TABLE scheduled ADD COLUMN source TEXT NOT NULL DEFAULT 'scheduled';
ALTER TABLE scheduled ADD COLUMN message_id INTEGER;
CREATE INDEX IF NOT EXISTS scheduled_message ON scheduled(message_id) WHERE message_id IS NOT NULL;
)sql",
// 10
R"sql(
CREATE TABLE IF NOT EXISTS word_picks(
  typed TEXT NOT NULL,
  chosen TEXT NOT NULL,
  n INTEGER NOT NULL DEFAULT 1,
  ts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(typed, chosen)
);
)sql",
// 11
R"sql(
CREATE TABLE IF NOT EXISTS message_recipients(
  message_id INTEGER NOT NULL,
  address TEXT NOT NULL,
  need INTEGER NOT NULL DEFAULT 1,
  parts_sent INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(message_id, address)
) WITHOUT ROWID;
)sql",
// 12
R"sql(
ALTER TABLE scheduled ADD COLUMN repeat TEXT NOT NULL DEFAULT '';
)sql",
// 13
R"sql(
CREATE TRIGGER IF NOT EXISTS messages_gc AFTER DELETE ON messages BEGIN
  DELETE FROM scheduled WHERE message_id=old.id;
  DELETE FROM message_recipients WHERE message_id=old.id;
END;
ALTER TABLE messages ADD COLUMN attempt INTEGER NOT NULL DEFAULT 0;
ALTER TABLE scheduled ADD COLUMN anchor_ts INTEGER NOT NULL DEFAULT 0;
)sql",
// 14
R"sql(
CREATE TABLE IF NOT EXISTS sync_log(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  msg_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_peers(
  device TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  public_key TEXT NOT NULL,
  added_ts INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0,
  acked INTEGER NOT NULL DEFAULT 0,
  paused INTEGER NOT NULL DEFAULT 0,
  can_send INTEGER NOT NULL DEFAULT 1
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_commands(
  id TEXT PRIMARY KEY,
  device TEXT NOT NULL,
  message_id INTEGER,
  state TEXT NOT NULL,
  reason TEXT,
  ts INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sync_commands_message ON sync_commands(message_id) WHERE message_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS sync_names(
  address_norm TEXT PRIMARY KEY,
  name TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_readq(
  device TEXT NOT NULL,
  ref INTEGER NOT NULL,
  PRIMARY KEY(device, ref)
) WITHOUT ROWID;
)sql",
// 15: recompute every conversation's newest time and preview from its live messages.
R"sql(
UPDATE threads SET
  last_ts = COALESCE(
    (SELECT MAX(m.ts) FROM messages m WHERE m.thread_id=threads.id AND m.deleted_ts=0),
    last_ts),
  last_snippet = COALESCE(
    (SELECT CASE WHEN m.body<>'' THEN substr(m.body, 1, 400)
            ELSE COALESCE(
              (SELECT CASE WHEN p.mime LIKE 'image/%' THEN 'Photo'
                           WHEN p.mime LIKE 'video/%' THEN 'Video'
                           WHEN p.mime LIKE 'audio/%' THEN 'Audio'
                           ELSE 'Attachment' END
                 FROM parts p WHERE p.message_id=m.id ORDER BY p.seq, p.id LIMIT 1),
              'Picture message') END
       FROM messages m WHERE m.thread_id=threads.id AND m.deleted_ts=0
       ORDER BY m.ts DESC, m.id DESC LIMIT 1),
    last_snippet);
)sql",
// 16
R"sql(
CREATE TABLE IF NOT EXISTS group_links(
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  group_thread INTEGER NOT NULL REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS group_links_thread ON group_links(group_thread);
)sql",
// 17
R"sql(
ALTER TABLE messages ADD COLUMN sending_since INTEGER NOT NULL DEFAULT 0;
)sql",
// 18
R"sql(
ALTER TABLE messages ADD COLUMN plus_id TEXT;
ALTER TABLE messages ADD COLUMN plus_seq INTEGER;
ALTER TABLE messages ADD COLUMN reply_to TEXT;
ALTER TABLE messages ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN edited_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN deleted_ts_remote INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN sent_ts INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS messages_plus_id ON messages(plus_id) WHERE plus_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS reactions(
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  from_addr TEXT NOT NULL,
  emoji TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY(message_id, from_addr, emoji)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS message_edits(
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  ts INTEGER NOT NULL,
  old_text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS message_edits_message ON message_edits(message_id, ts);
)sql",
// 19
R"sql(
ALTER TABLE messages ADD COLUMN expires_ts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS messages_expires ON messages(expires_ts) WHERE expires_ts>0;
)sql",
// 20
R"sql(
CREATE TABLE IF NOT EXISTS sync_acts(
  id TEXT PRIMARY KEY,
  device TEXT NOT NULL,
  kind TEXT NOT NULL,
  args TEXT NOT NULL,
  state TEXT NOT NULL,
  reason TEXT,
  ts INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sync_acts_waiting ON sync_acts(device, state, ts);
CREATE TABLE IF NOT EXISTS sync_pushed(
  device TEXT NOT NULL,
  kind TEXT NOT NULL,
  data TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY(device, kind)
) WITHOUT ROWID;
)sql",
// 21
R"sql(
CREATE TABLE IF NOT EXISTS sync_media(
  device TEXT NOT NULL,
  r INTEGER NOT NULL,
  n INTEGER NOT NULL,
  state TEXT NOT NULL,
  info TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  total INTEGER NOT NULL DEFAULT 0,
  got INTEGER NOT NULL DEFAULT 0,
  reason TEXT,
  ts INTEGER NOT NULL,
  PRIMARY KEY(device, r, n)
) WITHOUT ROWID;
)sql",
// 22
R"sql(
ALTER TABLE sync_commands ADD COLUMN files TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS sync_uploads(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  ts INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
// 23
R"sql(
ALTER TABLE sync_peers ADD COLUMN psk TEXT NOT NULL DEFAULT '';
)sql",
// 24
R"sql(
CREATE TABLE IF NOT EXISTS user_words(
  word TEXT PRIMARY KEY,
  display TEXT NOT NULL,
  n INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'manual',
  ts INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS word_kept(
  word TEXT PRIMARY KEY,
  n INTEGER NOT NULL DEFAULT 0,
  display TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
)sql",
// 25
R"sql(
CREATE TABLE IF NOT EXISTS thread_alias(
  address_norm TEXT PRIMARY KEY,
  thread_id INTEGER NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  address_raw TEXT NOT NULL,
  msg_ids TEXT NOT NULL DEFAULT '',
  ts INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
)sql",
// 26
R"sql(
ALTER TABLE threads ADD COLUMN manual_unread INTEGER NOT NULL DEFAULT 0;
)sql",
// 27: a command keeps no id of a deleted message. Message ids are reused, and a send's
// command still naming its deleted message's id would take the next message stored under it:
// the outbox would send that message's text, and the phone's copy of the send would be
// matched to it. A send still waiting when its message goes is cancelled with it. Commands
// left by earlier versions let go of a message that is not their own: a send's command and
// its message were always written with one time, which a message stored later under the id
// does not share.
R"sql(
CREATE TRIGGER IF NOT EXISTS messages_commands AFTER DELETE ON messages BEGIN
  UPDATE sync_commands SET message_id=NULL, state=CASE state WHEN 'waiting' THEN 'cancelled' ELSE state END
    WHERE message_id=old.id;
END;
UPDATE sync_commands SET message_id=NULL, state=CASE state WHEN 'waiting' THEN 'cancelled' ELSE state END
  WHERE message_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.id=sync_commands.message_id
                                                 AND m.direction=1 AND m.ts=sync_commands.ts);
)sql",
};

}  // namespace velmo_core::store
