<?php header('Content-Type: text/xml'); ?>
<?xml version="1.0" encoding="UTF-8"?>
<feed><title><?php echo $title; ?></title></feed>
