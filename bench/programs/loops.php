<?php
// Nested integer loops summing with modulo.
$n = 1500;
$total = 0;
$i = 0;
while ($i < $n) {
    $j = 0;
    while ($j < $n) {
        $total = ($total + $i * $j + $j % 7) % 1000003;
        $j = $j + 1;
    }
    $i = $i + 1;
}
echo $total, "\n";
