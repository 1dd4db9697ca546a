-- Nested integer loops summing with modulo.
local n = 1500
local total = 0
local i = 0
while i < n do
  local j = 0
  while j < n do
    total = (total + i * j + j % 7) % 1000003
    j = j + 1
  end
  i = i + 1
end
print(total)
