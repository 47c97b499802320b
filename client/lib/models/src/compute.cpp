// The compute cluster classes.

#include "ostrel_zurud/models/convert.hpp"

namespace ostrel_zurud::models {

using api_models::ComputeClusterEndpointModel;
using api_models::ComputeClusterNodeInfoModel;
using api_models::ComputeModel;
using api_models::TerminationModel;
using ccp::ComputeClusterPublicInfoModel;

// The record's connection status, heartbeat, storage, cluster id and labels
// have no attribute.
OZ_MODEL_CLASS(ComputeModel, "ComputeModel", nullptr,
               {{"id", nullptr, &field<&ComputeModel::id>},
                {"user_id", nullptr, &field<&ComputeModel::user_id>},
                {"workspace_id", nullptr, &field<&ComputeModel::workspace_id>},
                {"name", nullptr, &field<&ComputeModel::name>},
                {"instance_type", nullptr, &field<&ComputeModel::instance_type>},
                {"cpu_architectures", nullptr, &field<&ComputeModel::cpu_architectures>},
                {"req_ram_gb", nullptr, &field<&ComputeModel::req_ram_gb>},
                {"req_cpu_cores", nullptr, &field<&ComputeModel::req_cpu_cores>},
                {"req_storage", nullptr, &field<&ComputeModel::req_storage>},
                {"big_instance_type", nullptr, &field<&ComputeModel::big_instance_type>},
                {"req_big_instance_multiplier", nullptr, &field<&ComputeModel::req_big_instance_multiplier>},
                {"req_big_instance_storage", nullptr, &field<&ComputeModel::req_big_instance_storage>},
                {"ram_mib", nullptr, &field<&ComputeModel::ram_mib>},
                {"vcpus", nullptr, &field<&ComputeModel::vcpus>},
                {"cluster_size", nullptr, &field<&ComputeModel::cluster_size>},
                {"termination", nullptr, &field<&ComputeModel::termination>},
                {"gc_inactive_hours", nullptr, &field<&ComputeModel::gc_inactive_hours>},
                {"request_time", nullptr, &field<&ComputeModel::request_time>},
                {"mode", nullptr, &field<&ComputeModel::mode>},
                {"deployment_type", nullptr, &field<&ComputeModel::deployment_type>},
                {"ostrel_version", nullptr, &field<&ComputeModel::ostrel_version>},
                {"compute_plane_version", nullptr, &field<&ComputeModel::compute_plane_version>},
                {"status", nullptr, &field<&ComputeModel::status>},
                {"log_level", nullptr, &field<&ComputeModel::log_level>},
                {"tunnel_addr", nullptr, &field<&ComputeModel::tunnel_addr>}})

OZ_MODEL_CLASS(TerminationModel, "TerminationModel", nullptr,
               {{"termination_reason", nullptr, &field<&TerminationModel::termination_reason>},
                {"termination_time", nullptr, &field<&TerminationModel::termination_time>},
                {"termination_message", nullptr, &field<&TerminationModel::termination_message>}})

OZ_MODEL_CLASS(ComputeClusterPublicInfoModel, "ComputeClusterPublicInfoModel", nullptr,
               {{"cluster_id", nullptr, &field<&ComputeClusterPublicInfoModel::cluster_id>},
                {"public_address", nullptr, &field<&ComputeClusterPublicInfoModel::public_address>},
                {"public_server_key", nullptr, &field<&ComputeClusterPublicInfoModel::public_server_key>},
                {"scheduler", nullptr, &field<&ComputeClusterPublicInfoModel::scheduler>},
                {"observatory", nullptr, &field<&ComputeClusterPublicInfoModel::observatory>}})

OZ_MODEL_CLASS(ComputeClusterEndpointModel, "ComputeClusterEndpointModel", nullptr,
               {{"address", nullptr, &field<&ComputeClusterEndpointModel::address>},
                {"tls_server_name", nullptr, &field<&ComputeClusterEndpointModel::tls_server_name>}})

OZ_MODEL_CLASS(ComputeClusterNodeInfoModel, "ComputeClusterNodeInfoModel", nullptr,
               {{"cluster_id", nullptr, &field<&ComputeClusterNodeInfoModel::cluster_id>},
                {"private_address", nullptr, &field<&ComputeClusterNodeInfoModel::private_address>},
                {"cpus", nullptr, &field<&ComputeClusterNodeInfoModel::cpus>},
                {"memory_mb", nullptr, &field<&ComputeClusterNodeInfoModel::memory_mb>},
                {"storage_mb", nullptr, &field<&ComputeClusterNodeInfoModel::storage_mb>}})

}  // namespace ostrel_zurud::models
