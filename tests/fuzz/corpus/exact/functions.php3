<?
function money($amount) {
  return number_format($amount, 2, ',', '.') . ' EUR';
}

class Cart {
  var $items = array();
  function add($price) { $this->items[] = $price; return $this; }
  function total() { return array_sum($this->items); }
}

$cart = new Cart();
$cart->add(9.5)->add(10);
?>
Total: <?= money($cart->total()) ?>

<? // a line comment ends at a closing tag ?>
