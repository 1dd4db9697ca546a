-- A counter closure called many times.
local function make_counter()
  local count = 0
  local function step(k)
    count = count + k
    return count
  end
  return step
end

local counter = make_counter()
local total = 0
local i = 0
while i < 2000000 do
  total = (total + counter(i % 3)) % 1000003
  i = i + 1
end
print(total)
