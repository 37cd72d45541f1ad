<?
$title = "Café menu";
$items = array("Espresso", "Thé");
?>
<html><head><title><?= $title ?></title></head><body>
