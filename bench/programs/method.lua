-- A method on a table called many times.
local acc = {total = 0, calls = 0}
function acc:add(x)
  self.total = (self.total + x) % 1000003
  self.calls = self.calls + 1
  return self.total
end

local sum = 0
local i = 0
while i < 1200000 do
  sum = (sum + acc:add(i)) % 1000003
  i = i + 1
end
print(sum + acc.calls)
