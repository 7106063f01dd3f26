#pragma once
// The cluster's lobby changes, each one Lua script so Redis runs it whole or not at all. Every
// change bumps the lobby's version and publishes it once on its channel, rendered for clients:
// a node forwards the players as they come, and no script decodes or encodes JSON but what an
// earlier version kept.
//
// Keys (P is the prefix):  P lobby:CODE  hash: v, owner, order (ids in join order), sched
//                                        (AT|ACTION), nodes (the nodes of its connected seats,
//                                        comma separated), and per seat p:ID (SESSION,ON|READY|NODE|
//                                        TOKEN_HASH), n:ID (the name as JSON), k:ID (the name
//                                        as names are compared), g:ID (the game
//                                        state's members as JSON, rendered by the node), r:ID
//                                        (the player as clients see it)
//                          P token:SHA256  "CODE|PLAYER" for a resume token's hash
//                          P grace  zset "CODE|PLAYER" by the instant its grace ends
//                          P nodes  zset node id by its last heartbeat
//                          P seats:NODE  set of "CODE|PLAYER" connected through that node
// A lobby state, as published on P ch:CODE and answered by the scripts, is one header line,
// "KIND|EXCEPT|V|SCHED_AT|SCHED_ACTION|ID,SESSION,ON,LENGTH;...", then the players' JSON array,
// each player LENGTH bytes. A change of one seat's game state or readiness, the most common by far,
// is "seat|CODE|V|||ID,SESSION,ON,LENGTH", then that player alone: the rest of the lobby is as in
// version V - 1. It is the answer to the node that made it and is published on P node:NODE to
// each other node with a member in the lobby (the hash's nodes field, kept by every whole save).
// A lobby an earlier version stored as one JSON string becomes a hash when a script first loads it.
#include <string_view>

namespace khv::server::scripts {

inline constexpr std::string_view kPrelude = R"lua(
local P = ARGV[1]
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function lkey(code) return P .. 'lobby:' .. code end
local function split(ref)
  local bar = string.find(ref, '|', 1, true)
  return string.sub(ref, 1, bar - 1), string.sub(ref, bar + 1)
end
local function bit(b) if b then return '1' end return '0' end
-- A seat as loaded is its id, record and rendered player; open() reads the rest when a script
-- looks at it, so a change reads and renders only the seats it touches.
local function open(lobby, p)
  if not p.s then
    local s, on, ready, node, th = string.match(p.rec, '^([^,]*),(%d)|(%d)|([^|]*)|(.*)$')
    p.s, p.on, p.ready, p.node, p.th = s, on == '1', ready == '1', node, th
    p.name, p.g, p.key = lobby.f['n:' .. p.id], lobby.f['g:' .. p.id], lobby.f['k:' .. p.id]
  end
  return p
end
-- Whether another seat's name folds to this key. A seat saved before names had keys is
-- compared by its name in ASCII lower case.
local function taken(lobby, key, except)
  for _, p in ipairs(lobby.players) do
    if p.id ~= except then
      open(lobby, p)
      local k = p.key
      if not k then
        local ok, name = pcall(cjson.decode, p.name)
        k = ok and type(name) == 'string' and string.lower(name) or ''
      end
      if k == key then return true end
    end
  end
  return false
end
-- A player as clients see it.
local function player(id, name, owner, ready, g, on)
  return '{"id":"' .. id .. '","username":' .. name .. ',"is_owner":' .. tostring(owner) ..
         ',"is_moderator":false,"is_ready":' .. tostring(ready) .. ',' .. g .. ',"connected":' .. tostring(on) .. '}'
end
-- Writes the lobby's own fields and the seats marked dirty, each rendered anew; no version, no publish.
local function store(lobby)
  local k = lkey(lobby.code)
  local ids, set = {}, {'HSET', k, 'v', tostring(lobby.v), 'owner', lobby.owner}
  local nodes, listed = {}, {}
  for i, p in ipairs(lobby.players) do
    ids[i] = p.id
    local node = p.node or string.match(p.rec, '^[^|]*|[^|]*|([^|]*)|')
    if node ~= '' and not listed[node] then
      listed[node] = true
      nodes[#nodes + 1] = node
    end
    if p.dirty then
      p.dirty = false
      p.rec = p.s .. ',' .. bit(p.on) .. '|' .. bit(p.ready) .. '|' .. p.node .. '|' .. p.th
      p.r = player(p.id, p.name, p.id == lobby.owner, p.ready, p.g, p.on)
      local n = #set
      set[n + 1], set[n + 2] = 'p:' .. p.id, p.rec
      set[n + 3], set[n + 4] = 'n:' .. p.id, p.name
      set[n + 5], set[n + 6] = 'g:' .. p.id, p.g
      set[n + 7], set[n + 8] = 'r:' .. p.id, p.r
      if p.key then set[n + 9], set[n + 10] = 'k:' .. p.id, p.key end
    end
  end
  set[#set + 1] = 'order'
  set[#set + 1] = table.concat(ids, ',')
  set[#set + 1] = 'nodes'
  set[#set + 1] = table.concat(nodes, ',')
  if lobby.at then
    set[#set + 1] = 'sched'
    set[#set + 1] = lobby.at .. '|' .. lobby.action
  end
  redis.call(unpack(set))
  if #lobby.gone > 0 then
    redis.call('HDEL', k, unpack(lobby.gone))
    lobby.gone = {}
  end
end
-- The lobby as one JSON string, as an earlier version kept it: rewritten as a hash once.
local function migrate(code)
  local old = cjson.decode(redis.call('GET', lkey(code)))
  local function js(x)
    if x == nil or x == cjson.null then return 'null' end
    return cjson.encode(x)
  end
  local lobby = {code = code, v = old.v, owner = old.owner, players = {}, gone = {}}
  if type(old.sched) == 'table' then lobby.at, lobby.action = old.sched.at, old.sched.action end
  for _, p in ipairs(old.players) do
    local st, info = p.st, 'null'
    if type(st.server_info) == 'table' then
      local i = st.server_info
      info = '{"ip":' .. js(i.ip) .. ',"port":' .. js(i.port) .. ',"city":' .. js(i.city) .. ',"region":' .. js(i.region) .. '}'
    end
    local g = '"game_status":' .. js(st.game_status or 'closed') .. ',"server_info":' .. info ..
              ',"selected_city":' .. js(st.selected_city) .. ',"routing_policy":' .. js(st.routing_policy or 'off')
    table.insert(lobby.players, {id = p.id, name = js(p.name), ready = p.ready, on = p.on, node = p.node, s = p.s,
                                 th = p.th, g = g, dirty = true})
  end
  redis.call('DEL', lkey(code))
  store(lobby)
  return lobby
end
local function load(code)
  local flat = redis.pcall('HGETALL', lkey(code))
  if flat.err then return migrate(code) end
  if #flat == 0 then return nil end
  local f = {}
  for i = 1, #flat, 2 do f[flat[i]] = flat[i + 1] end
  local lobby = {code = code, v = tonumber(f.v), owner = f.owner, players = {}, gone = {}, f = f}
  if f.sched then
    local at, action = string.match(f.sched, '^(%d+)|(.*)$')
    lobby.at, lobby.action = tonumber(at), action
  end
  local n = 0
  for id in string.gmatch(f.order, '[^,]+') do
    n = n + 1
    lobby.players[n] = {id = id, rec = f['p:' .. id], r = f['r:' .. id]}
  end
  return lobby
end
local function find(lobby, pid)
  for i, p in ipairs(lobby.players) do if p.id == pid then return i, open(lobby, p) end end
  return nil, nil
end
local function state(lobby, kind, except)
  local seats, players = {}, {}
  for i, p in ipairs(lobby.players) do
    seats[i] = p.id .. ',' .. string.sub(p.rec, 1, string.find(p.rec, '|', 1, true) - 1) .. ',' .. #p.r
    players[i] = p.r
  end
  return kind .. '|' .. except .. '|' .. lobby.v .. '|' .. (lobby.at or '') .. '|' .. (lobby.action or '') .. '|' ..
         table.concat(seats, ';') .. '\n[' .. table.concat(players, ',') .. ']'
end
local function publish(lobby, kind, except)
  local s = state(lobby, kind, except)
  redis.call('PUBLISH', P .. 'ch:' .. lobby.code, s)
  return s
end
local function save(lobby, kind, except)
  lobby.v = lobby.v + 1
  store(lobby)
  return publish(lobby, kind, except)
end
local function unseat(p, ref)
  if p.node ~= '' then redis.call('SREM', P .. 'seats:' .. p.node, ref) end
  p.on = false; p.node = ''; p.s = ''; p.dirty = true
end
-- Removes seat i; false when the lobby went with it.
local function drop(lobby, i)
  local p = table.remove(lobby.players, i)
  local ref = lobby.code .. '|' .. p.id
  redis.call('DEL', P .. 'token:' .. p.th)
  redis.call('ZREM', P .. 'grace', ref)
  unseat(p, ref)
  if #lobby.players == 0 then
    redis.call('DEL', lkey(lobby.code))
    return false
  end
  for _, f in ipairs({'p:', 'n:', 'g:', 'r:', 'k:'}) do table.insert(lobby.gone, f .. p.id) end
  if lobby.owner == p.id then
    local heir = open(lobby, lobby.players[1])  -- the longest-standing member
    lobby.owner = heir.id
    heir.dirty = true
  end
  return true
end
-- Leaves the seat this session holds, if it still holds it.
local function leave(code, pid, sid)
  if code == '' then return end
  local lobby = load(code)
  if not lobby then return end
  local i, p = find(lobby, pid)
  if p and p.s == sid and drop(lobby, i) then save(lobby, 'lobby', '') end
end
local function seat(pid, name, th, node, sid, g, key)
  return {id = pid, name = name, key = key, ready = false, on = true, node = node, s = sid, th = th, g = g, dirty = true}
end
)lua";

// The name and the state come rendered as JSON by the node: name_json is a JSON string, state the
// members "game_status" .. "routing_policy" of a player without their braces.
// ARGV: P code pid name_json token_hash node sid state old_code old_pid old_sid name_key. Nil when the
// code is taken. name_key is the name as names are compared, folded by the node.
inline constexpr std::string_view kCreate = R"lua(
local code, pid = ARGV[2], ARGV[3]
if redis.call('EXISTS', lkey(code)) == 1 then return false end
leave(ARGV[9], ARGV[10], ARGV[11])
local lobby = {code = code, v = 0, owner = pid, gone = {}, players = {seat(pid, ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[12])}}
redis.call('SET', P .. 'token:' .. ARGV[5], code .. '|' .. pid)
redis.call('SADD', P .. 'seats:' .. ARGV[6], code .. '|' .. pid)
return save(lobby, 'lobby', pid)
)lua";

// ARGV: P code pid name_json token_hash node sid state old_code old_pid old_sid max name_key.
// {'ok', lobby} | {'same', lobby} (already seated: renamed) | {'err', message}.
inline constexpr std::string_view kJoin = R"lua(
local code, pid, key = ARGV[2], ARGV[3], ARGV[13]
local lobby = load(code)
if not lobby then return {'err', 'Lobby not found.'} end
if ARGV[9] == code then
  local _, me = find(lobby, ARGV[10])
  if me and me.s == ARGV[11] then
    if taken(lobby, key, me.id) then return {'err', 'That name is already taken in this lobby.'} end
    me.name = ARGV[4]; me.key = key; me.dirty = true
    return {'same', save(lobby, 'lobby', ARGV[10])}
  end
end
if #lobby.players >= tonumber(ARGV[12]) then return {'err', 'Lobby is full.'} end
if taken(lobby, key, nil) then return {'err', 'That name is already taken in this lobby.'} end
if ARGV[9] ~= code then leave(ARGV[9], ARGV[10], ARGV[11]) end
table.insert(lobby.players, seat(pid, ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8], key))
redis.call('SET', P .. 'token:' .. ARGV[5], code .. '|' .. pid)
redis.call('SADD', P .. 'seats:' .. ARGV[6], code .. '|' .. pid)
return {'ok', save(lobby, 'lobby', pid)}
)lua";

// ARGV: P token_hash node sid new_token_hash old_code old_pid old_sid. Nil for an unknown token.
// The seat moves to this session; the one that held it sees another session id and lets go.
inline constexpr std::string_view kResume = R"lua(
local ref = redis.call('GET', P .. 'token:' .. ARGV[2])
if not ref then return false end
local code, pid = split(ref)
if not (ARGV[6] == code and ARGV[7] == pid) then leave(ARGV[6], ARGV[7], ARGV[8]) end
local lobby = load(code)
if not lobby then return false end
local _, p = find(lobby, pid)
if not p then return false end
redis.call('DEL', P .. 'token:' .. ARGV[2])
redis.call('SET', P .. 'token:' .. ARGV[5], ref)
p.th = ARGV[5]
redis.call('ZREM', P .. 'grace', ref)
unseat(p, ref)
p.on = true; p.node = ARGV[3]; p.s = ARGV[4]
redis.call('SADD', P .. 'seats:' .. ARGV[3], ref)
return save(lobby, 'lobby', pid)
)lua";

// ARGV: P code pid sid ready('' | '0' | '1') state. The change as a seat change (or, for a lobby
// kept by an earlier version, the whole state, published as ever); nil when the session no longer
// holds the seat. Reads only the fields of the seat it changes.
inline constexpr std::string_view kUpdate = R"lua(
local code, pid = ARGV[2], ARGV[3]
local k = lkey(code)
local f = redis.pcall('HMGET', k, 'v', 'owner', 'p:' .. pid, 'n:' .. pid, 'nodes')
if f.err or (f[1] and not f[5]) then
  -- Kept by an earlier version: changed and saved whole, once, with the fields it lacked.
  local lobby = load(code)
  if not lobby then return false end
  local _, p = find(lobby, pid)
  if not p or p.s ~= ARGV[4] then return false end
  if ARGV[5] ~= '' then p.ready = ARGV[5] == '1' end
  p.g = ARGV[6]; p.dirty = true
  return save(lobby, 'lobby', '')
end
if not f[1] or not f[3] then return false end
local s, on, ready, node, th = string.match(f[3], '^([^,]*),(%d)|(%d)|([^|]*)|(.*)$')
if s ~= ARGV[4] then return false end
if ARGV[5] ~= '' then ready = ARGV[5] end
local v = tonumber(f[1]) + 1
local r = player(pid, f[4], pid == f[2], ready == '1', ARGV[6], on == '1')
redis.call('HSET', k, 'v', tostring(v), 'p:' .. pid, s .. ',' .. on .. '|' .. ready .. '|' .. node .. '|' .. th,
           'g:' .. pid, ARGV[6], 'r:' .. pid, r)
local change = 'seat|' .. code .. '|' .. v .. '|||' .. pid .. ',' .. s .. ',' .. on .. ',' .. #r .. '\n' .. r
for n in string.gmatch(f[5], '[^,]+') do
  if n ~= node then redis.call('PUBLISH', P .. 'node:' .. n, change) end
end
return change
)lua";

// ARGV: P code pid sid.
inline constexpr std::string_view kLeave = R"lua(
leave(ARGV[2], ARGV[3], ARGV[4])
return 1
)lua";

// ARGV: P code pid sid grace_ms. The seat waits for a resume until its grace ends.
inline constexpr std::string_view kDisconnect = R"lua(
local lobby = load(ARGV[2])
if not lobby then return 0 end
local _, p = find(lobby, ARGV[3])
if not p or p.s ~= ARGV[4] then return 0 end
local ref = ARGV[2] .. '|' .. ARGV[3]
unseat(p, ref)
redis.call('ZADD', P .. 'grace', now_ms() + tonumber(ARGV[5]), ref)
save(lobby, 'lobby', '')
return 1
)lua";

// ARGV: P code pid sid node. A session this node still holds takes its seat back after the
// cluster took it for lost (this node missed its heartbeats). Nil when the seat is gone or
// resumed elsewhere; 0 when the whole lobby is gone (Redis lost its data).
inline constexpr std::string_view kRebind = R"lua(
local lobby = load(ARGV[2])
if not lobby then return 0 end
local _, p = find(lobby, ARGV[3])
if not p then return false end
if p.on then
  if p.s ~= ARGV[4] then return false end
  if p.node == ARGV[5] then return state(lobby, 'lobby', '') end
end
local ref = ARGV[2] .. '|' .. ARGV[3]
unseat(p, ref)
redis.call('ZREM', P .. 'grace', ref)
p.on = true; p.node = ARGV[5]; p.s = ARGV[4]
redis.call('SADD', P .. 'seats:' .. ARGV[5], ref)
return save(lobby, 'lobby', '')
)lua";

// ARGV: P code pid sid action lead_ms. {'ok', instant} | {'err', message}. The instant is
// Redis's time plus the lead, taken here, so no node's clock and no wait in a queue moves it.
// The schedule keeps the lobby's version: clients see it as "action_scheduled", not as a lobby
// change, and the versions they see go up by one.
inline constexpr std::string_view kTrigger = R"lua(
local lobby = load(ARGV[2])
if not lobby then return {'err', 'Not in a lobby.'} end
local _, me = find(lobby, ARGV[3])
if not me or me.s ~= ARGV[4] then return {'err', 'Not in a lobby.'} end
if lobby.owner ~= me.id then return {'err', 'Only the lobby owner can set sail.'} end
local now = now_ms()
if lobby.at and lobby.at > now then return {'err', 'Set Sail is already scheduled.'} end
for _, p in ipairs(lobby.players) do
  open(lobby, p)
  if p.on and not p.ready then return {'err', 'Cannot set sail: not everyone is ready.'} end
end
local at = now + tonumber(ARGV[6])
lobby.at, lobby.action = at, ARGV[5]
store(lobby)
publish(lobby, 'sail', '')
return {'ok', at}
)lua";

// ARGV: P code pid sid. {'ok', instant} | {'err', message}. Any member forgets the Set Sail
// still ahead; the lobby goes out as a "stop" naming that member, at the same version.
inline constexpr std::string_view kStop = R"lua(
local lobby = load(ARGV[2])
if not lobby then return {'err', 'Not in a lobby.'} end
local _, me = find(lobby, ARGV[3])
if not me or me.s ~= ARGV[4] then return {'err', 'Not in a lobby.'} end
if not lobby.at or lobby.at <= now_ms() then return {'err', 'There is no Set Sail to stop.'} end
local at = lobby.at
lobby.at, lobby.action = nil, nil
table.insert(lobby.gone, 'sched')
store(lobby)
publish(lobby, 'stop', me.id)
return {'ok', at}
)lua";

// ARGV: P code. The lobby's state as it stands, for a node catching up; nil when it is gone.
inline constexpr std::string_view kState = R"lua(
local lobby = load(ARGV[2])
if not lobby then return false end
return state(lobby, 'lobby', '')
)lua";

// ARGV: P node node_timeout_ms grace_ms batch. The heartbeat of this node, then the cluster's
// timed work. Whichever node runs it first takes a due entry out of its set inside the same
// script, so every node death and every grace end is handled exactly once.
// A gap in this node's own heartbeat means Redis, or the way to it, stalled: the others are as
// late through no fault of theirs, so they get a full timeout again before anyone is taken for dead.
// Returns {1 when this node was not listed (new, or taken for dead), nodes lost, seats expired,
// seats waiting for a resume}.
inline constexpr std::string_view kSweep = R"lua(
local now = now_ms()
local last = redis.call('ZSCORE', P .. 'nodes', ARGV[2])
local fresh = redis.call('ZADD', P .. 'nodes', now, ARGV[2])
if last and now - tonumber(last) > tonumber(ARGV[3]) then
  for _, n in ipairs(redis.call('ZRANGE', P .. 'nodes', 0, -1)) do redis.call('ZADD', P .. 'nodes', now, n) end
end
local dead = redis.call('ZRANGEBYSCORE', P .. 'nodes', '-inf', now - tonumber(ARGV[3]))
for _, n in ipairs(dead) do
  redis.call('ZREM', P .. 'nodes', n)
  for _, ref in ipairs(redis.call('SMEMBERS', P .. 'seats:' .. n)) do
    local code, pid = split(ref)
    local lobby = load(code)
    if lobby then
      local _, p = find(lobby, pid)
      if p and p.on and p.node == n then
        unseat(p, ref)
        redis.call('ZADD', P .. 'grace', now + tonumber(ARGV[4]), ref)
        save(lobby, 'lobby', '')
      end
    end
  end
  redis.call('DEL', P .. 'seats:' .. n)
end
local due = redis.call('ZRANGEBYSCORE', P .. 'grace', '-inf', now, 'LIMIT', 0, tonumber(ARGV[5]))
for _, ref in ipairs(due) do
  redis.call('ZREM', P .. 'grace', ref)
  local code, pid = split(ref)
  local lobby = load(code)
  if lobby then
    local i, p = find(lobby, pid)
    if p and not p.on and drop(lobby, i) then save(lobby, 'lobby', '') end
  end
end
return {fresh, #dead, #due, redis.call('ZCARD', P .. 'grace')}
)lua";

}  // namespace khv::server::scripts
