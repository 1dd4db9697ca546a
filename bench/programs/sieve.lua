-- Sieve of primes below n over a list of booleans built by appending.
-- Lua lists start at 1, so number k lives at flags[k + 1].
local n = 800000
local flags = {}
local i = 0
while i < n do
  flags[#flags + 1] = true
  i = i + 1
end
flags[1] = false
flags[2] = false
local p = 2
while p * p < n do
  if flags[p + 1] then
    local m = p * p
    while m < n do
      flags[m + 1] = false
      m = m + p
    end
  end
  p = p + 1
end
local count = 0
for _, f in ipairs(flags) do
  if f then
    count = count + 1
  end
end
print(count)
