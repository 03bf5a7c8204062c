// The calls of receipts: a transaction's receipt, its pictures, adding and
// removing them.
import { api, apiBase } from '../lib/api';

export interface ReceiptImage {
  id: string;
  position: number;
  contentType: string;
  byteSize: number;
}

export interface ReceiptLineItem {
  position: number;
  description: string;
  priceCents: number;
  envelopeId?: string | null;
  confidence: string;
}

export interface Receipt {
  id: string;
  transactionId: string;
  merchant: string;
  date: string;
  totalCents: number;
  subtotalCents: number | null;
  taxCents: number | null;
  tipCents: number | null;
  currencySymbol: string;
  joinConfirmed: boolean;
  taxTip: { mode: string; envelopeId?: string | null };
  lineItems: ReceiptLineItem[];
  images: ReceiptImage[];
  createdAt: string;
}

const seg = encodeURIComponent;

export const receiptsApi = {
  get: (id: string) => api.get<Receipt>(`/receipts/${seg(id)}`),
  /** 404 when the transaction has no receipt. */
  getByTransaction: (transactionId: string) => api.get<Receipt>(`/transactions/${seg(transactionId)}/receipt`),
  /** Adds the pictures, creating the receipt of a transaction that has none. */
  attachImages: (transactionId: string, images: string[]) =>
    api.post<Receipt>(`/transactions/${seg(transactionId)}/receipt/images`, { images: images.map((data) => ({ data })) }),
  /** The receipt, or null when it went away with its last picture. */
  removeImage: (id: string, position: number) => api.delete<{ receipt: Receipt | null }>(`/receipts/${seg(id)}/images/${position}`),
  /** The picture's address; its id defeats caches of an earlier picture at that position. */
  imageUrl: (id: string, image: Pick<ReceiptImage, 'id' | 'position'>) => apiBase + imagePath(id, image),
  /** The picture's bytes, asked for as every read (a busy server waited out). */
  imageBytes: (id: string, image: Pick<ReceiptImage, 'id' | 'position'>) => api.getBytes(imagePath(id, image)),
};

const imagePath = (id: string, image: Pick<ReceiptImage, 'id' | 'position'>) => `/receipts/${seg(id)}/images/${image.position}?v=${seg(image.id)}`;

export type ReceiptsCalls = typeof receiptsApi;
