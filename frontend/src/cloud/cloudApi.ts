// The web-service operations the account screens call, by group. Each calls
// the gateway with the command of the same name; a parameter left out is
// left out of the arguments, so the native command sees it missing.
import { gatewayInvoke, type User } from "../state/gateway";

export interface TransferCreditInput {
  amount: number;
  email: string;
}

export interface UsersQuery {
  limit?: number;
  offset?: number;
  sortField?: string;
  sortDirection?: "ASC" | "DESC";
  search?: string;
}

function defined(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
}

export interface CloudConfig {
  status?: "REQUESTED" | "LOADING" | "ACTIVE" | "DESTROY";
  id?: string;
  gpu?: string;
}

export interface Worker {
  id: string;
  name?: string;
  kind?: "PEER" | "CLOUD";
  status?: "ACTIVE" | "INACTIVE" | "WORKING" | "ASSIGNED" | "ERROR";
  machine_id?: string | null;
  memory?: number | null;
  gpu?: string | null;
  farm_id?: string | null;
  farm?: Farm | null;
  cloud_config?: CloudConfig | null;
  peer_config?: { serve_cloud?: boolean } | null;
  idle_shutdown_secs?: number | null;
  created_at?: number;
  updated_at?: number;
}

export interface FarmAccess {
  farm_id: string;
  user_id: string;
  status: "ACTIVE" | "INACTIVE";
  admin?: boolean;
}

export interface Farm {
  id: string;
  user_id?: string;
  name?: string;
  idle_shutdown_secs?: number | null;
  user_ids?: string[];
  farm_access?: FarmAccess[];
  worker_ids?: string[];
}

// The one member of a worker that a change sends.
export type UpdateWorker =
  | { status: string }
  | { farm_id: string }
  | { idle_shutdown_secs: number | null }
  | { peer_config: { serve_cloud: boolean } };

export const CloudApi = {
  User: {
    apiGetMe: () => gatewayInvoke<User>("api_get_me"),
    apiUpdateMe: (input: Record<string, unknown>) => gatewayInvoke<User>("api_update_me", { input }),
    apiGetUser: (id: string) => gatewayInvoke<User>("api_get_user_by_id", { id }),
    apiTransferCredit: (input: TransferCreditInput) => gatewayInvoke<unknown>("api_transfer_credit", { input }),
  },
  Worker: {
    create: (name: string, farmId: string | undefined, kind: "PEER" | "CLOUD", cloudConfig?: CloudConfig, idleShutdownSecs?: number | null) =>
      gatewayInvoke<Worker>("worker_create", defined({ name, farmId, kind, cloudConfig, idleShutdownSecs })),
    update: (id: string, newWorker: UpdateWorker) => gatewayInvoke<unknown>("worker_update", { id, newWorker }),
    delete: (id: string) => gatewayInvoke<unknown>("worker_delete", { id }),
    get: (id: string) => gatewayInvoke<Worker>("worker_get_by_id", { id }),
    myWorkers: (limit: number, offset: number, sortField: string, sortDirection: "ASC" | "DESC") =>
      gatewayInvoke<Worker[]>("my_workers", { limit, offset, sortField, sortDirection }),
    availableCloudGpus: () => gatewayInvoke<{ gpus: unknown }>("worker_available_cloud_gpus"),
  },
  Farm: {
    create: (name: string) => gatewayInvoke<Farm>("farm_create", { name }),
    myFarms: () => gatewayInvoke<Farm[]>("my_farms"),
    get: (id: string) => gatewayInvoke<Farm>("farm_get_by_id", { id }),
    update: (id: string, update: { idle_shutdown_secs: number }) => gatewayInvoke<unknown>("farm_update", { id, update }),
    addUser: (input: { user_email: string; farm_id: string; admin: boolean }) => gatewayInvoke<unknown>("farm_add_user", { input }),
    updateUserAccess: (update: { user_id: string; farm_id: string; status: "ACTIVE" | "INACTIVE" }) =>
      gatewayInvoke<unknown>("farm_update_user_access", { update }),
    delete: (id: string) => gatewayInvoke<unknown>("farm_delete", { id }),
  },
  Admin: {
    getAllUsers: (query: UsersQuery = {}) => gatewayInvoke<User[]>("get_all_users", defined({ ...query })),
  },
};
