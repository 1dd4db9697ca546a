<?php
// Sieve of primes below n over a list of booleans built by appending.
$n = 800000;
$flags = [];
$i = 0;
while ($i < $n) {
    $flags[] = true;
    $i = $i + 1;
}
$flags[0] = false;
$flags[1] = false;
$p = 2;
while ($p * $p < $n) {
    if ($flags[$p]) {
        $m = $p * $p;
        while ($m < $n) {
            $flags[$m] = false;
            $m = $m + $p;
        }
    }
    $p = $p + 1;
}
$count = 0;
foreach ($flags as $f) {
    if ($f) {
        $count = $count + 1;
    }
}
echo $count, "\n";
