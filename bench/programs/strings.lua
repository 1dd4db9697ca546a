-- String building: many short strings each made of many small pieces.
local rounds = 12000
local pieces = 100
local total = 0
local r = 0
while r < rounds do
  local s = ""
  local i = 0
  while i < pieces do
    s = s .. "x" .. (i + r) % 97 .. ","
    i = i + 1
  end
  total = total + #s
  r = r + 1
end
print(total)
