<? $greeting = 'Привет'; ?>
<p><?= $greeting ?>, <?= "мир" ?>!</p>
