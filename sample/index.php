<? include 'templates/header.php'; ?>
<h1><?= $title ?></h1>
<ul>
<? foreach ($items as $item) { ?>
  <li><?=htmlspecialchars($item)?></li>
<? } ?>
</ul>
<?php echo "Already a full tag."; ?>
<? include 'templates/footer.php'; ?>
