// English labels of the core field types, for places where no template gives one (presentation
// mode, exports). The screens otherwise take a field's label from its template.

export const CORE_FIELD_LABELS: Readonly<Record<string, string>> = {
  walletName: 'Wallet name',
  mnemonic: 'Mnemonic',
  privateKey: 'Private key',
  bankName: 'Bank',
  accountNumber: 'Account',
  routingNumber: 'Routing',
  iban: 'IBAN',
  swiftBic: 'SWIFT / BIC',
  branchCode: 'Branch code',
  documentType: 'Document type',
  documentNumber: 'Document number',
  issuer: 'Issuer',
  username: 'Username',
  password: 'Password',
  url: 'Site URL',
  notes: 'Notes',
  body: 'Note',
  serviceName: 'Service',
  totpSecret: 'TOTP secret',
  policyType: 'Policy type',
  provider: 'Provider',
  policyNumber: 'Policy number',
  expiryDate: 'Expiry date',
  renewalNotes: 'Renewal notes',
  propertyAddress: 'Property address',
  deedReference: 'Deed / title reference',
  lenderName: 'Lender',
  loanAccountNumber: 'Loan account',
  purchaseDate: 'Purchase date',
};

// How long a revealed secret stays visible unless the user chose otherwise.
export const SECRET_REVEAL_TIMEOUT_MS = 30_000;

export const ITEM_LINK_LIMIT = 10;
export const isAtItemLinkLimit = (count: number) => count >= ITEM_LINK_LIMIT;
