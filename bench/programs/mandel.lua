-- Mandelbrot set on a small grid: float arithmetic and comparisons.
local size = 250
local limit = 50
local inside = 0
local y = 0
while y < size do
  local ci = y * 2.0 / size - 1.0
  local x = 0
  while x < size do
    local cr = x * 3.0 / size - 2.0
    local zr = 0.0
    local zi = 0.0
    local k = 0
    while k < limit do
      local zr2 = zr * zr
      local zi2 = zi * zi
      if zr2 + zi2 > 4.0 then
        break
      end
      zi = 2.0 * zr * zi + ci
      zr = zr2 - zi2 + cr
      k = k + 1
    end
    if k == limit then
      inside = inside + 1
    end
    x = x + 1
  end
  y = y + 1
end
print(inside)
