-- wrk script of the database benchmark. WRK_MODE=read sends GETs of WRK_PATH; WRK_MODE=write
-- alternates: POST a new user, then DELETE the user a previous POST created.
local token = os.getenv("WRK_TOKEN")
local mode = os.getenv("WRK_MODE") or "read"
local path = os.getenv("WRK_PATH") or "/v1/users"
local counter = 0
local pending = {}
local threads = {}
statuses = {}

-- Each thread's addresses carry its own number and the run's start, so no two POSTs of one run
-- or of runs after each other name the same address.
function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_tag", string.format("%d-%d", os.time(), #threads))
end

function init(args)
  wrk.headers["Authorization"] = "Bearer " .. token
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  if mode == "read" then
    return wrk.format("GET", path)
  end
  if #pending > 0 then
    local id = table.remove(pending, 1)
    return wrk.format("DELETE", "/v1/users/" .. id)
  end
  counter = counter + 1
  local body = string.format('{"email":"bench-%s-%d@example.org"}', thread_tag, counter)
  return wrk.format("POST", "/v1/users", nil, body)
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if mode ~= "read" and status == 201 then
    local id = body:match('"id"%s*:%s*"([0-9a-f%-]+)"')
    if id then table.insert(pending, id) end
  end
end

-- Answers other than 2xx, by status, so a run that measured refusals is seen as such.
function done(summary, latency, requests)
  local counts = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do
      if status >= 300 then counts[status] = (counts[status] or 0) + count end
    end
  end
  for status, count in pairs(counts) do io.stderr:write(string.format("status %d: %d\n", status, count)) end
end
