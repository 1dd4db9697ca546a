# Mandelbrot set on a small grid: float arithmetic and comparisons.
size = 250
limit = 50
inside = 0
y = 0
while y < size:
    ci = y * 2.0 / size - 1.0
    x = 0
    while x < size:
        cr = x * 3.0 / size - 2.0
        zr = 0.0
        zi = 0.0
        k = 0
        while k < limit:
            zr2 = zr * zr
            zi2 = zi * zi
            if zr2 + zi2 > 4.0:
                break
            zi = 2.0 * zr * zi + ci
            zr = zr2 - zi2 + cr
            k = k + 1
        if k == limit:
            inside = inside + 1
        x = x + 1
    y = y + 1
print(inside)
