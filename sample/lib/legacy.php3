<?
function legacy_total($rows) {
  $sum = 0;
  foreach ($rows as $row) $sum += $row;
  return $sum;
}
?>
