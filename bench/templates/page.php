<!doctype html>
<html><head><meta charset="utf-8"><title><?= $title ?></title></head><body>
<h1><?= $title ?></h1>
<table>
<?php foreach ($rows as $row): ?>
<tr><td><?= $row['id'] ?></td><td><?= $row['name'] ?></td><td><?= $row['email'] ?></td><td><?= $row['city'] ?></td><td><?= $row['score'] ?></td></tr>
<?php endforeach; ?>
</table>
</body></html>
