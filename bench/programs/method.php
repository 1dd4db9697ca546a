<?php
// A method on an object called many times (a class is what PHP offers for
// an array with a method).
class Acc {
    public $total = 0;
    public $calls = 0;

    public function add($x) {
        $this->total = ($this->total + $x) % 1000003;
        $this->calls = $this->calls + 1;
        return $this->total;
    }
}

$acc = new Acc();
$sum = 0;
$i = 0;
while ($i < 1200000) {
    $sum = ($sum + $acc->add($i)) % 1000003;
    $i = $i + 1;
}
echo $sum + $acc->calls, "\n";
