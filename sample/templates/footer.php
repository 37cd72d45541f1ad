<p>Generated <?= date('Y-m-d') ?></p>
</body></html>
