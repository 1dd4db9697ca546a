-- Small table with string keys, read and written in a loop.
local d = {alpha = 0, beta = 0, gamma = 0, delta = 0, epsilon = 0}
local i = 0
while i < 800000 do
  d.alpha = d.alpha + 1
  d.beta = (d.beta + i) % 1000
  d["gamma"] = d["gamma"] + d.alpha % 3
  d["delta"] = (d["delta"] + d.beta) % 100003
  d.epsilon = d.epsilon + d["gamma"] % 5
  i = i + 1
end
print(d.alpha + d.beta + d.gamma + d.delta + d.epsilon)
