// The account whose unmarked transfers are being looked for, or none.
import type { Account } from '../api/records';

class TransferScan {
  account = $state<Account | null>(null);
}

let instance: TransferScan | undefined;

export function useTransferScan(): TransferScan {
  return (instance ??= new TransferScan());
}
