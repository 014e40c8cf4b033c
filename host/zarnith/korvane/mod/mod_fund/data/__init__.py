"""Fund data stores (the native payout_ledger module is installed here)."""
