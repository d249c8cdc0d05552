-- wrk script of the database benchmark. WRK_MODE=read sends GETs of WRK_PATH; WRK_MODE=write
-- alternates: POST a new user, then DELETE the user a previous POST created.
local token = os.getenv("WRK_TOKEN")
local mode = os.getenv("WRK_MODE") or "read"
local path = os.getenv("WRK_PATH") or "/v1/users"
local counter = 0
local pending = {}
local thread_tag

function setup(thread)
  thread:set("thread_tag", tostring(thread):gsub("[^%w]", ""))
end

function init(args)
  thread_tag = thread_tag or tostring(math.random(1, 1e9))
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
  local body = string.format('{"email":"bench-%s-%d-%d@example.org"}', thread_tag, os.time(), counter)
  return wrk.format("POST", "/v1/users", nil, body)
end

function response(status, headers, body)
  if mode ~= "read" and status == 201 then
    local id = body:match('"id"%s*:%s*"([0-9a-f%-]+)"')
    if id then table.insert(pending, id) end
  end
end
