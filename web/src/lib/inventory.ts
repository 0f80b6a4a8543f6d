// The inventory records as the core sends them.

export interface AccessMethod {
  protocol: string;
  port: number;
  authId: string | null;
  container?: string | null;
}

export interface ServerNote {
  id: string;
  text: string;
  addedAt: string;
  updatedAt: string;
}

export interface Server {
  id: string;
  name: string;
  host: string;
  tags: string[];
  group: string | null;
  os: string;
  source: string;
  isSandbox: boolean;
  access: AccessMethod[];
  metricSource: string;
  pollIntervalSec: number;
  status: string;
  cloudProvider?: string | null;
  instanceType?: string | null;
  patchIntervalHours?: number | null;
  sourceIntegrationId?: string | null;
  sourceVmid?: number | null;
  sourceNode?: string | null;
  jumpServerId?: string | null;
  fromQuorvel?: boolean;
  dbEngine?: string | null;
  notes?: ServerNote[];
}

export interface Authentication {
  id: string;
  name: string;
  kind: string;
  hint: string;
  addedAt: string;
  fromQuorvel?: boolean;
}

export interface Integration {
  id: string;
  kind: string;
  name: string;
  status: string;
  detail: string;
  config: Record<string, string>;
}
