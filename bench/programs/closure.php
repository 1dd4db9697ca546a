<?php
// A counter closure called many times.
function make_counter() {
    $count = 0;
    return function ($k) use (&$count) {
        $count = $count + $k;
        return $count;
    };
}

$counter = make_counter();
$total = 0;
$i = 0;
while ($i < 2000000) {
    $total = ($total + $counter($i % 3)) % 1000003;
    $i = $i + 1;
}
echo $total, "\n";
